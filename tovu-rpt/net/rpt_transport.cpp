#include "rpt_transport.h"

rptTransport::~rptTransport() = default;
rptTransportSink::~rptTransportSink() = default;

namespace tovu {

rpt_netmt_connect_sink::~rpt_netmt_connect_sink() = default;

}  // namespace tovu
