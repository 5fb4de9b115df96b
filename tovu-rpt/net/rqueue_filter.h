// The reconnect layer between an AutoTransport's raw server connection and
// the layer above it. Every packet travels as a record of a reconnect queue;
// when an established connection breaks, the layer waits a short delay,
// connects again by itself to the server that answered first ("RQ /
// HTTP/1.0" with the same key and this side's received count), resends what
// the server lacks and goes on. The layer above holds one transport all the
// while and sees a pause, never the drop; it hears broken once, when the
// layer gives up.
#pragma once

#include <cstdint>

#include "tovu-rpt/net/autotransport.h"

namespace tovu {

object<AutoTransportFilter> create_reconnect_queue_filter();

// Milliseconds between a drop and the new connection.
constexpr int64_t rqueue_reconnect_delay_ms = 3000;

}  // namespace tovu
