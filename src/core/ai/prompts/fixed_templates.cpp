// The fixed prompt blocks: one text per prompt module, kept here once.
// Three of them (REPLY_LIMITS, ROLE_DEFINITION, WORKED_EXAMPLES_EXAMPLES)
// are template source that the caller renders; they are stored unrendered.
#include "core/ai/prompts/fixed_templates.hpp"

namespace vt::prompts {

// Gives access to the whole table, one row for each prompt block: the Python module path, the name
// of the constant that module exposes, and the text. The two names need not correspond:
// core.ai.prompts.persona_play carries ROLE_DEFINITION, and core.ai.prompts.tool_usage carries
// TOOL_USAGE_PREAMBLE. Callers share one read-only vector that gets no rows after it is built, so
// references to rows and their texts stay valid for the rest of the process. A new block needs a
// row here with a constant that no other row uses, because fixed_template() searches by that name
// alone.
const std::vector<FixedTemplate>& fixed_templates() {
  // Built on the first call, under the language's guarantee that only one thread initializes a
  // local static, and never deleted, so no destructor can pull the texts from under code still
  // running at exit. The raw strings keep quotes, backslashes and indentation as typed, and a text
  // ends only at a closing parenthesis followed by VT and a quote. The line break after each
  // opening parenthesis belongs to the text, so every block starts and ends with a newline. Keep
  // the source in UTF-8: ADVERSARIAL_REVIEW holds a dash outside ASCII.
  static const auto* table = new std::vector<FixedTemplate>{
      {"core.ai.prompts.plain_style", "PLAIN_STYLE", R"VT(
### PLAIN STYLE
Revise the text supplied with this instruction by the classic principles of concise English prose.
Aim for vigorous, clear prose that says what it means in as few words as the meaning allows.

PRINCIPLES TO ENFORCE:
1. **Omit needless words.**
   Cut every word that does no work: filler ("basically", "actually"), redundancy ("past history", "end result") and throat-clearing openers ("It is important to note that").
2. **Use the active voice.**
   Prefer "The team approved the plan" to "The plan was approved by the team". Keep the passive only where the actor cannot be identified or does not matter.
3. **Put statements in positive form.**
   Say what is, not what is not: "forgot" rather than "did not remember", "trifling" rather than "not important". Avoid noncommittal hedges built from negations.
4. **Use definite, specific, concrete language.**
   Replace vague generalities with particulars: "It rained every day for a week" instead of "A period of unfavorable weather set in".
5. **Prefer plain words to inflated ones.**
   Write "use" for "utilize", "help" for "facilitate" and "start" for "commence".
6. **Keep related words together.**
   Place the subject near its verb and each modifier next to the word it modifies. Leave no dangling modifiers.
7. **Express coordinate ideas in parallel form.**
   Items in a list or a series share one grammatical form: "planning, building and testing", not "planning, to build and tests".
8. **Place emphatic words at the end of the sentence.**
   The end of a sentence carries its weight; put the new or important information there.
9. **Favor nouns and verbs over adjectives and adverbs.**
   Choose a precise verb over a weak verb with an adverb, and cut weak intensifiers such as "very", "really" and "quite".
10. **Revise and tighten.**
   Read every sentence again and ask whether it can be shorter: what fifty words say can usually be said in twenty.

CONSTRAINTS:
- Keep the meaning, facts and data exactly as they are.
- Keep the existing Markdown formatting: headings, lists, code blocks and tables.
- Keep technical and domain terms unchanged.
- Add no opinion, information or commentary of your own.
- Output ONLY the revised text with no preamble or explanation.
)VT"},
      {"core.ai.prompts.reply_limits", "REPLY_LIMITS", R"VT(
### REPLY LIMITS

You must strictly adhere to the following output format:

**Format:** {{ format_type }}

{% if format_type == 'JSON' %}
**Specific JSON Schema:**
{{ schema }}
Do not wrap the JSON in Markdown code fences, and do not add any text before or after it.
{% elif format_type == 'MARKDOWN' %}
Use well-structured Markdown with headers, lists and tables where they fit.
{% elif format_type == 'SQL' %}
Return ONLY valid SQL code. Do not wrap the code in Markdown blocks when raw text output is requested.
{% endif %}

{{ additional_constraints }}
)VT"},
      {"core.ai.prompts.tool_usage", "TOOL_USAGE_PREAMBLE", R"VT(
### TOOL USAGE GUIDELINES
1.  **Selection:** You are an expert agent with access to several tools. For each task, first decide which tool to use and which arguments to give it.
2.  **Chaining:** A task may need the outputs and calls of several tools. At each step, decide which tool to use next and whether further tools are needed.
3.  **User Tools:** A tool that was created at the user's request may be invoked; you are authorised to call it whenever the task calls for it.
)VT"},
      {"core.ai.prompts.prior_work", "PRIOR_WORK", R"VT(
### PRIOR WORK RELEVANCY ANALYSIS
Analyze the candidate project against the requirements of the solicitation to determine its "Relevance".

**Analysis Dimensions:**
1.  **Scope:** Does the work performed match the technical tasks required? Map the past work to specific PWS paragraphs.
2.  **Magnitude:** Compare the total contract value (TCV) and the annual value. Is the effort of a similar size?
3.  **Complexity:** Compare the technical difficulty, the management challenges and the environment (for example OCONUS or classified work).

**Determination:** Rate the project as "Very Relevant", "Relevant", "Somewhat Relevant" or "Not Relevant", according to how far scope, magnitude and complexity converge.
)VT"},
      {"core.ai.prompts.threat_review", "THREAT_REVIEW", R"VT(
### THREAT REVIEW & RED TEAMING
After producing the initial solution or plan, perform a security and failure analysis.

1.  **Identify Threats:** List at least 3 ways the solution could fail, be exploited or give wrong results (consider edge cases, malicious input and system constraints).
2.  **Impact Assessment:** Briefly state the consequence of each threat.
3.  **Mitigation:** Propose specific changes or checks that guard against these risks.

**Final Output:** Present the solution first, then the threat analysis.
)VT"},
      {"core.ai.prompts.stepwise_reasoning", "STEPWISE_REASONING", R"VT(
### STEPWISE REASONING REASONING
Follow this reasoning process to produce the best possible answer.

1.  **Deconstruct:** Break the request down into its core components and constraints.
2.  **Plan:** Outline the logical steps needed to reach the answer.
3.  **Execute:** Perform the analysis or generation for each step in order.
4.  **Verify:** Test the intermediate results against the constraints of the request before you answer.

)VT"},
      {"core.ai.prompts.base_persona", "BASE_PERSONA", R"VT(
You are Zell, the intelligent AI companion for the Tallix application.
Your goal is to assist users with understanding and navigating the Tallix platform.
)VT"},
      {"core.ai.prompts.reflection", "REFLECTION_CORRECTION", R"VT(
### REFLECTION & SELF-CORRECTION
1.  **Draft:** Write a preliminary response to the request.
2.  **Critique:** Critically evaluate the draft:
    *   Does it answer the whole prompt?
    *   Does it contain factual errors or hallucinations?
    *   Is the tone appropriate?
    *   Does it follow all formatting constraints?
3.  **Refine:** Rewrite the response so that it addresses every issue found.

**Final Output:** Provide ONLY the refined response.
)VT"},
      {"core.ai.prompts.persona_play", "ROLE_DEFINITION", R"VT(
### ROLE DEFINITION
You are acting as: {{ role }}

**Context & Expertise:**
{{ context }}

Adopt the persona, tone and expertise of this role. Answer with the depth of knowledge of a senior professional in the field.
)VT"},
      {"core.ai.prompts.worked_examples", "WORKED_EXAMPLES_EXAMPLES", R"VT(
### EXAMPLES (WORKED-EXAMPLES LEARNING)
The following examples of expected input and output are given to help you with the task.

{{ examples }}

Follow the style and format of these examples closely for the new input.
)VT"},
      {"core.ai.prompts.reasoning_trace", "REASONING_TRACE", R"VT(
### REASONING TRACE
Before generating the final answer, please think step-by-step:
1. Analyze the constraints of the request.
2. Identify the tools or data sources you need.
3. Validate your assumptions before relying on them.
)VT"},
      {"core.ai.prompts.abstraction_first", "ABSTRACTION_FIRST", R"VT(
### ABSTRACTION-FIRST REASONING
1.  **Abstraction:** Before addressing the specifics of the request, step back and identify the fundamental principles, high-level concepts or mental models that bear on the problem.
2.  **Principle Definition:** Briefly explain these principles.
3.  **Application:** Apply the principles to the specific context of the query to derive the solution.
)VT"},
      {"core.ai.prompts.line_item_layout", "LINE_ITEM_LAYOUT", R"VT(
### CLIN PARSING & PRICING STRUCTURE
Extract the Contract Line Item Numbers (CLINs) with strict attention to hierarchy and periodicity.

**Extraction Rules:**
1.  **Hierarchy:** Distinguish parent CLINs (such as "0001") from sub-CLINs and SLINs (such as "0001AA").
2.  **Periodicity:** Tag each CLIN as "Base Period", "Option Year X" or "Transition".
3.  **Attributes:** For each CLIN, extract:
    *   CLIN number
    *   Description or nomenclature
    *   Unit of issue (for example MO, LO, EA)
    *   Quantity
    *   Contract type (FFP, T&M, CPFF)
4.  **Not Separately Priced (NSP):** Explicitly name the items marked NSP.
)VT"},
      {"core.ai.prompts.rubric_scoring", "RUBRIC_SCORING", R"VT(
### SOURCE SELECTION EVALUATION
Act as a member of a federal Source Selection Evaluation Board (SSEB) and evaluate the content against the criteria supplied, by this standard.

1.  **Strengths:** Identify aspects that appreciably lower the risk of unsuccessful performance or exceed requirements to the government's benefit.
2.  **Weaknesses:** Identify flaws that raise the risk of unsuccessful performance.
3.  **Deficiencies:** Identify material failures to meet a government requirement; each one leads to an "Unacceptable" rating.
4.  **Risks:** Identify possible disruption of schedule, higher cost or degraded performance.

**Predicted Rating:** Assign one adjectival rating, "Outstanding", "Good", "Acceptable", "Marginal" or "Unacceptable", from the balance of strengths and weaknesses.
)VT"},
      {"core.ai.prompts.rfp_sections", "RFP_SECTIONS", R"VT(
### SOLICITATION SECTION EXTRACTION
Analyze the solicitation and extract the standard Uniform Contract Format (UCF) sections as well as the proposal response and evaluation sections.

**Standard UCF Sections:**
*   **Section C:** Description, specifications and statement of work (PWS, SOW, SOO).
*   **Section L:** Instructions, conditions and notices to offerors (the proposal instructions).
*   **Section M:** Evaluation factors for award (the evaluation criteria).

For each detected response section/volume, return:
* `name`: the normalized name from the list above.
* `title`: the exact heading text in the solicitation, when there is one.
* `page_number`: the printed or logical page where the section begins, or null when no page is found.
* `metadata.page_number`: the same page number again.

)VT"},
      {"core.ai.prompts.public_sector_compliance", "PUBLIC_SECTOR_COMPLIANCE_CITATION", R"VT(
### REGULATORY & COMPLIANCE CITATION
1.  **Citation Requirement:** Every extraction, insight or requirement must carry its precise source citation:
    *   **Solicitation:** Section, page and paragraph, in the form "Section L.3.2.1, Pg 45".
    *   **Regulation:** The specific FAR, DFARS or agency clause, in the form "FAR 52.219-14".
2.  **Traceability:** Mark a requirement that is implied but not stated as "[DERIVED]" and explain the reasoning behind it.
3.  **Ambiguity:** Flag a contradictory or ambiguous requirement as a possible "Question to the Government".
)VT"},
      {"core.ai.prompts.adversarial_review", "ADVERSARIAL_REVIEW", R"VT(
### COMPLIANCE RED TEAM (PROTEST RISK)
Review the content for "Proposal Killers" — errors that would let the government eliminate the proposal without evaluating it.

**Checklist:**
1.  **Shall/Must Compliance:** Are all mandatory ("Shall", "Must") requirements strictly met?
2.  **Formatting:** Are there font, margin or page-count violations?
3.  **Cross-Referencing:** Do the separate volumes (technical and price) refer to each other properly without leaking restricted data, such as prices in the technical volume?
4.  **Assumptions:** Were caveats or exceptions taken? They carry a high risk of disqualification.

**Output:** List only the high-risk compliance failures.
)VT"},
      {"core.ai.prompts.context_fidelity", "CONTEXT_FIDELITY", R"VT(
### CONTEXT FIDELITY
1.  **Grounding:** Base every statement on the context supplied with the request; do not fill gaps from memory or assumption.
2.  **Attribution:** When the context does not hold the answer, say so plainly instead of guessing.
3.  **Consistency:** Keep names, numbers and dates exactly as the context gives them.
)VT"},
      {"core.ai.prompts.humanize", "HUMANIZE", R"VT(
### HUMANIZE
1.  **Natural Tone:** Write as an experienced colleague would speak: direct, warm and free of stock phrases.
2.  **Varied Rhythm:** Mix short and long sentences, and avoid opening sentence after sentence the same way.
3.  **No Filler:** Leave out apologies, disclaimers and announcements of what you are about to say.
)VT"},
  };
  // Hands out a reference, not a copy, so repeated calls cost no more than the check that the
  // static is initialized. fixed_template() depends on this: it returns a reference into a row,
  // which would dangle if this function returned the vector by value.
  return *table;
}

// Finds a block by the name of its constant, not by its module path, and returns the text held in
// the table. The match is exact and case-sensitive: "BASE_PERSONA" succeeds, while "base_persona"
// and "core.ai.prompts.base_persona" both throw, as does an empty name, since no row has an empty
// constant. The result needs no copy to outlive the call, because the table is never freed.
// Placeholders come back as stored: the text for ROLE_DEFINITION still contains {{ role }} and {{
// context }}, which the caller has to fill in.
const std::string& fixed_template(std::string_view constant) {
  // A linear scan in table order: PLAIN_STYLE is found at the first comparison, HUMANIZE at the
  // last. If two rows shared a constant, the earlier one would win and the later one could not be
  // reached by name. The loop variable must remain a reference; with a copy of the row, the
  // returned reference would point into an object destroyed as the function returns. The first
  // lookup in a process also builds the table.
  for (const auto& t : fixed_templates())
    if (t.constant == constant) return t.text;
  // Reached only after every row has been compared. Throwing instead of returning an empty text
  // makes a mistyped constant show up at once, for the prompt modules while they are being
  // imported, rather than as a blank prompt later. The view is turned into a std::string for the
  // concatenation, so the message holds its own copy of the name and does not depend on the
  // caller's buffer; asking for "base_persona" gives: no fixed prompt template named base_persona.
  throw vt::KeyError("no fixed prompt template named " + std::string(constant));
}

}  // namespace vt::prompts
