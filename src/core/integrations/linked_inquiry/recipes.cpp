/*
 * Turns the value text of a connection kind into a hard-coded list of example questions, built
 * anew on each call. Wordings shared between cluster kinds sit in constants, while keys, titles
 * and descriptions are written out per kind. The branches compare exact strings and return at
 * once, so their order does not matter and no state is kept between calls.
 */
#include "core/integrations/linked_inquiry/recipes.hpp"

namespace vt::linked {

namespace {
// The elastic_rest, opensearch and elastic_esql lists share these wordings, so an edit here
// changes the question for several kinds at once.
const char* const kIndices = "List all my indices";
const char* const kErrors = "Which services produced the most errors in the last 24 hours?";
const char* const kCategories = "Show me the top 10 event categories by count in the last 24 hours.";
// Asked by elastic_rest and opensearch only.
const char* const kHealth = "What is the cluster health right now?";
}  // namespace

// Each entry is filled by position: key, title, question, description. All four are strings, so a
// swapped pair would still compile. Callers get the entries in the order written here.
std::vector<Recipe> fixed_recipes(const std::string& k) {
  if (k == "elastic_rest")
    return {{"elastic_list_indices", "List Indices", kIndices,
             "Great opening demo to show cluster discovery and raw REST translation."},
            {"elastic_error_services", "Top Error Services", kErrors,
             "Shows aggregation and operational summarization over log data."},
            {"elastic_event_categories", "Top Event Categories", kCategories,
             "Demonstrates grouped analytics over live data."},
            {"elastic_cluster_health", "Cluster Health", kHealth,
             "Simple health and capacity check for the current cluster."}};
  if (k == "opensearch")
    return {{"opensearch_list_indices", "List Indices", kIndices,
             "Cluster discovery and index inventory for the selected OpenSearch domain."},
            {"opensearch_error_services", "Top Error Services", kErrors,
             "Operational aggregation over OpenSearch log data."},
            {"opensearch_event_categories", "Top Event Categories", kCategories,
             "Grouped analytics over OpenSearch events."},
            {"opensearch_cluster_health", "Cluster Health", kHealth,
             "Simple health and capacity check for the current OpenSearch cluster."}};
  // Three entries rather than four: the health question of the two lists above is left out.
  if (k == "elastic_esql")
    return {{"elastic_esql_indices", "List Indices", kIndices, "Uses ESQL metadata access to inspect the cluster."},
            {"elastic_esql_error_services", "Top Error Services", kErrors,
             "Runs a grouped ESQL aggregate over live logs."},
            {"elastic_esql_event_categories", "Top Event Categories", kCategories,
             "Highlights ESQL aggregation and ranking."}};
  if (k == "sqlite")
    return {{"sqlite_tables", "List Tables", "What tables are in this SQLite database?",
             "Inspect the local database structure."},
            {"sqlite_row_counts", "Top Tables By Rows", "What are the top tables by row count?",
             "Quick high-level profiling of the database."}};
  // The question says "estimated" because pg_stat_user_tables holds row estimates from the
  // statistics system, not exact counts.
  if (k == "postgres")
    return {{"postgres_tables", "List Tables", "What tables are in this Postgres database?",
             "Inspect the accessible tables in the current Postgres database."},
            {"postgres_row_estimates", "Top Tables By Rows", "What are the top tables by estimated row count?",
             "Uses pg_stat_user_tables for a fast operational summary."}};
  if (k == "gitlab_api")
    return {{"gitlab_projects", "My Projects", "List my GitLab projects",
             "Shows the projects visible to the current GitLab connection."},
            {"gitlab_merge_requests", "Open Merge Requests", "Show my open merge requests",
             "Useful demo for activity and review workload."},
            {"gitlab_user", "Who Am I", "Who am I in GitLab?",
             "Verifies auth and identifies the current GitLab user."}};
  // An unknown kind gives an empty list, not an error. The match is case-sensitive, so "SQLite"
  // would end here too.
  return {};
}

}  // namespace vt::linked
