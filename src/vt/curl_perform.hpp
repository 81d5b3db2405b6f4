// One libcurl transfer that the host can interrupt: the wait wakes at least
// every 100 ms to ask vt::poll_interrupt, and an interrupt stops the transfer.
#pragma once

#include <curl/curl.h>

namespace vt::http {

// As curl_easy_perform(easy); what vt::poll_interrupt throws passes through
// once the transfer is abandoned.
CURLcode perform_interruptibly(CURL* easy);
// The same on a caller's wait set, which is left empty for the next transfer.
CURLcode perform_interruptibly(CURL* easy, CURLM* multi);

}  // namespace vt::http
