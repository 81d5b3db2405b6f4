/*
 * Drives one easy handle through a multi handle, so control comes back between steps and
 * vt::poll_interrupt can throw out of the loop.
 */
#include "vt/curl_perform.hpp"

#include "vt/errors.hpp"

namespace vt::http {

CURLcode perform_interruptibly(CURL* easy) {
  CURLM* multi = curl_multi_init();
  if (!multi) return CURLE_OUT_OF_MEMORY;
  struct Done {
    CURLM* multi;
    ~Done() { curl_multi_cleanup(multi); }
  } done{multi};
  return perform_interruptibly(easy, multi);
}

CURLcode perform_interruptibly(CURL* easy, CURLM* multi) {
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
  struct Done {
    CURLM* multi;
    CURL* easy;
    // Runs on a throw too, detaching the easy handle before the one-argument overload's guard
    // cleans up the multi handle.
    ~Done() { curl_multi_remove_handle(multi, easy); }
  } done{multi, easy};
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) return CURLE_FAILED_INIT;
    if (!running) break;
    vt::poll_interrupt();
    curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  CURLcode result = CURLE_OK;
  int left = 0;
  // The transfer's own error arrives only in this message; curl_multi_perform's return code does
  // not carry it.
  while (CURLMsg* msg = curl_multi_info_read(multi, &left))
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
  return result;
}

}  // namespace vt::http
