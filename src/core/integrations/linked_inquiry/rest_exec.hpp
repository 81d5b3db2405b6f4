// The pure parts of the REST and ES|QL executors: addresses, the read/write
// test of a REST plan.
#pragma once

#include <string>
#include <string_view>

namespace vt::linked {

// The base address without its trailing "/"s, then the path with one leading "/".
std::string rest_address(std::string_view base_url, std::string_view path);

// The lower-case host of an absolute address, without port, user
// information or IPv6 brackets; empty for an address without one.
std::string url_host(std::string_view url);

// The address as a trace or an error may show it: no user information, no
// query string, no fragment.
std::string shown_url(std::string_view url);

// The address as the planning model may see it: a password in the user
// information shown as "****", no query string, no fragment.
std::string prompt_url(std::string_view url);

// A REST plan writes unless it is a GET, or one of the fixed search POSTs
// that the cluster builders make.
bool rest_plan_writes(std::string_view method, std::string_view path, std::string_view planner_source);

}  // namespace vt::linked
