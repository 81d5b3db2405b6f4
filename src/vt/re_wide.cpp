/*
 * Compiles and matches patterns with PCRE2's 32-bit code units, so one unit is one code point and
 * the engine's offsets count code points. Patterns are turned from UTF-8 into units by the same
 * decoder that callers can use for subjects, whose byte table leads from those offsets back to the
 * UTF-8. Each match borrows its thread's context and JIT stack, while compiled code is only read.
 */
#include "vt/re_wide.hpp"

#define PCRE2_CODE_UNIT_WIDTH 32
#include <pcre2.h>

#include <limits>
#include <new>

namespace vt::re::wide {

struct Code {
  pcre2_code* code = nullptr;
  ~Code() {
    if (code) pcre2_code_free(code);
  }
};

namespace {

// As the 8-bit path's guard (re.cpp): fails where the copy before it, whose
// marker group the callout names, matched the empty text.
int repeat_guard(pcre2_callout_block* b, void*) {
  // Returning 0 lets matching go on; 1 makes the engine backtrack from this point, not give up the
  // whole match.
  if (!b->callout_string) return 0;
  std::uint32_t marker = 0;
  // The string is a decimal group number: "12" gives 0 * 10 + 1, then 1 * 10 + 2 = 12.
  for (PCRE2_SIZE i = 0; i < b->callout_string_length; ++i)
    marker = marker * 10 + static_cast<std::uint32_t>(b->callout_string[i] - '0');
  // capture_top is one more than the highest group set so far, so the offsets from there on must
  // not be read.
  if (marker >= b->capture_top) return 0;
  const PCRE2_SIZE start = b->offset_vector[2 * marker];
  return start != PCRE2_UNSET && start == b->current_position ? 1 : 0;
}

// One per thread, because a JIT stack must not serve two matches at once.
struct ThreadState {
  pcre2_match_context* mctx = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;
  ThreadState() {
    mctx = pcre2_match_context_create(nullptr);
    jit_stack = pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr);
    if (mctx && jit_stack) pcre2_jit_stack_assign(mctx, nullptr, jit_stack);
    if (mctx) pcre2_set_callout(mctx, &repeat_guard, nullptr);
  }
  ~ThreadState() {
    if (jit_stack) pcre2_jit_stack_free(jit_stack);
    if (mctx) pcre2_match_context_free(mctx);
  }
};

ThreadState& thread_state() {
  thread_local ThreadState ts;
  return ts;
}

}  // namespace

// Does not validate its input. bytes gets one more entry than out: "aé" gives units 61 E9 and
// bytes 0, 1, 3, so a match's end offset also has an entry.
void decode(std::string_view s, std::u32string& out, std::vector<std::size_t>& bytes) {
  out.clear();
  bytes.clear();
  out.reserve(s.size());
  bytes.reserve(s.size() + 1);
  for (std::size_t i = 0; i < s.size();) {
    bytes.push_back(i);
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k)
      c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += len;
  }
  bytes.push_back(s.size());
}

std::shared_ptr<const Code> compile(std::string_view pattern, std::uint32_t options, std::string& error) {
  std::u32string units;
  std::vector<std::size_t> unused;
  decode(pattern, units, unused);
  int err = 0;
  PCRE2_SIZE off = 0;
  auto code = std::make_shared<Code>();
  code->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(units.data()), units.size(), options, &err, &off, nullptr);
  if (!code->code) {
    PCRE2_UCHAR buf[256];
    const int n = pcre2_get_error_message(err, buf, 256);
    error.clear();
    for (int k = 0; k < n; ++k) error += static_cast<char>(buf[k] < 0x80 ? buf[k] : '?');
    return nullptr;
  }
  pcre2_jit_compile(code->code, PCRE2_JIT_COMPLETE);  // the interpreter serves when JIT compiling fails
  return code;
}

int match(const Code& code, std::u32string_view subject, std::size_t start, bool not_empty_at_start,
          std::uint32_t match_limit, std::size_t pairs, std::vector<std::size_t>& ov) {
  ThreadState& ts = thread_state();
  if (!ts.mctx) throw std::bad_alloc();
  pcre2_match_data* data = pcre2_match_data_create(static_cast<std::uint32_t>(pairs), nullptr);
  if (!data) throw std::bad_alloc();
  // The context outlives the call, so the limit is set each time, or the previous pattern's would
  // still apply.
  pcre2_set_match_limit(ts.mctx, match_limit ? match_limit : std::numeric_limits<std::uint32_t>::max());
  const int rc = pcre2_match(code.code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                             not_empty_at_start ? PCRE2_NOTEMPTY_ATSTART : 0, data, ts.mctx);
  // On no match or an error, ov keeps its old contents and the caller must go by the returned
  // code.
  if (rc > 0) {
    const PCRE2_SIZE* o = pcre2_get_ovector_pointer(data);
    ov.assign(o, o + 2 * pairs);
  }
  pcre2_match_data_free(data);
  return rc;
}

}  // namespace vt::re::wide
