// The outside records the e-mail providers read: the envelope, the send
// result and the three provider configurations, as validated records.
// Secrets (the SMTP password, the Graph client secret) are masked in repr.
#pragma once

#include "vt/model.hpp"

namespace vt::email {

const vt::model::Schema& envelope_schema();
const vt::model::Schema& send_result_schema();
const vt::model::Schema& smtp_config_schema();
const vt::model::Schema& ses_config_schema();
const vt::model::Schema& ms_graph_config_schema();

}  // namespace vt::email
