// The embedded default chat model: deterministic, in-process, no network.
//
// It answers extractively. Its context is the text of the system messages
// (except those named "instructions", which carry the caller's persona or
// rules rather than facts) and of every tool result. The question is the
// text of the last human message. Context is split into sentences; each
// sentence scores the number of distinct question terms it contains (terms:
// lower-cased words, stop words dropped, a plural "s" folded). The reply
// quotes, in context order, the best sentences: at most `max_sentences` whose
// score is at least half the best score. With no context, or no sentence that
// shares a term with the question, the reply is kNoInformation.
//
// Tool calls: when tools are bound, the conversation has no context yet, and
// no tool has answered since the last human message, the model calls the
// bound tool that best matches the question. A tool's score is twice the
// number of question terms in its name (split at '_' and '-') plus the number
// in its description; the best tool with a score of at least 2 is called
// (ties: the first bound). Its required string arguments (or, with none
// required, its first string argument) get the question's words that say
// what to look for (words made only of stop words, request verbs such as
// "check" or "find", and the tool's own name and description words are
// dropped; the whole question when nothing is left); other required
// arguments their default or an empty value. After a tool result the model
// answers from the context it now has.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "taskloom/llm/chat_model.hpp"

namespace vt::taskloom {

struct LocalChatModelOptions {
  std::string model_name = "local-extractive";
  std::size_t max_sentences = 3;
};

class VT_API LocalChatModel : public ChatModel {
 public:
  static constexpr const char* kNoInformation = "I have no information about that in the provided context.";

  explicit LocalChatModel(LocalChatModelOptions options = {}, std::vector<std::shared_ptr<Tool>> tools = {});

  Message invoke(const std::vector<Message>& messages, const RunnableConfig& config) override;
  // Word by word (each piece a word and the space after it), then a piece
  // with the tool calls, if any.
  std::unique_ptr<vt::Stream<Message>> stream(const std::vector<Message>& messages,
                                              const RunnableConfig& config) override;
  std::shared_ptr<ChatModel> bind_tools_impl(const std::vector<std::shared_ptr<Tool>>& tools) override;
  // The extractive answer is put into the schema's first string field; every
  // other field gets its default or an empty value (schema_example).
  std::shared_ptr<StructuredModel> structured_output_impl(const vt::json::Value& schema,
                                                          const std::string& method) override;
  std::string describe() const override;

  const LocalChatModelOptions& options() const { return options_; }
  const std::vector<std::shared_ptr<Tool>>& tools() const { return tools_; }

  // The extractive answer for a question over context texts (the reply
  // without tool calls).
  std::string answer(const std::string& question, const std::vector<std::string>& contexts) const;

 private:
  LocalChatModelOptions options_;
  std::vector<std::shared_ptr<Tool>> tools_;
};

// The terms of a text as the local model scores them, in first-seen order
// without repeats.
std::vector<std::string> local_terms(const std::string& text);

// The sentences of a context text.
std::vector<std::string> local_sentences(const std::string& text);

}  // namespace vt::taskloom
