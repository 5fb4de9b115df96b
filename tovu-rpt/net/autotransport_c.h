/* A server connection with numbered channels behind one opaque handle, for
 * callers outside the connection classes (and outside C++). Fill the options,
 * connect, open channels by name, send buffers on channel numbers and hear
 * events through plain function pointers.
 *
 * Buffers cross as the body pointer of a netbuf (netbuf::get_ptr). A buffer
 * handed to a callback is borrowed for the call; one handed in stays the
 * caller's. Getters hand out pointers into the handle, valid until the next
 * call that changes it. No function takes a null handle, and none throws:
 * failures come back as 0 or -1. Callbacks run under the framework lock and
 * may call back into this interface. */
#ifndef VELMORA_AUTOTRANSPORT_C_H
#define VELMORA_AUTOTRANSPORT_C_H

#ifdef __cplusplus
#include <map>
#include <string>

#include "tovu-rpt/refc.h"

namespace tovu {
class AutoTransportFilter;
class connection_def;
}
#endif

#define AUTOTRANSPORT_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef struct autotransport autotransport;

typedef void (*autotransport_report_cb)(void* user, const char* text);
typedef void (*autotransport_received_cb)(void* user, long long channel, void* buffer);
typedef void (*autotransport_broken_cb)(void* user);
typedef void (*autotransport_queue_empty_cb)(void* user);
typedef void (*autotransport_channel_closed_cb)(void* user, long long channel);
typedef void (*autotransport_channel_error_cb)(void* user, long long channel, const char* text);
typedef void (*autotransport_pong_cb)(void* user, void* buffer);

AUTOTRANSPORT_API autotransport* autotransport_new(void);
AUTOTRANSPORT_API void autotransport_delete(autotransport* at);
AUTOTRANSPORT_API void autotransport_disconnect(autotransport* at);

AUTOTRANSPORT_API void autotransport_set_target(autotransport* at, const char* target);
AUTOTRANSPORT_API int autotransport_get_original(autotransport* at, const char** text, int* length);
AUTOTRANSPORT_API void autotransport_set_additional_targets(autotransport* at, const char* targets);
AUTOTRANSPORT_API void autotransport_set_product(autotransport* at, const char* product);
AUTOTRANSPORT_API void autotransport_set_ports(autotransport* at, const char* ports);
AUTOTRANSPORT_API void autotransport_set_ssl_mode_spec(autotransport* at, const char* mode);
AUTOTRANSPORT_API void autotransport_set_force_transport(autotransport* at, const char* methods);
AUTOTRANSPORT_API void autotransport_set_http_proxy(autotransport* at, const char* proxy);
AUTOTRANSPORT_API void autotransport_set_http_proxy_pac(autotransport* at, const char* pac);
AUTOTRANSPORT_API void autotransport_set_http_proxy_account(autotransport* at, const char* user,
                                                            const char* password);
AUTOTRANSPORT_API void autotransport_set_http(autotransport* at, int on);
AUTOTRANSPORT_API void autotransport_set_https(autotransport* at, int on);
AUTOTRANSPORT_API void autotransport_set_no_wininet(autotransport* at, int on);
AUTOTRANSPORT_API void autotransport_set_no_oldhttp(autotransport* at, int on);
AUTOTRANSPORT_API void autotransport_set_no_read_options(autotransport* at, int on);
/* "key=value&key=value" pairs, each overwriting the option of its key. */
AUTOTRANSPORT_API void autotransport_set_raw_parameters(autotransport* at, const char* data, int length);
AUTOTRANSPORT_API void autotransport_set_capture_reproduce(autotransport* at, int on);
AUTOTRANSPORT_API void autotransport_set_connection_service(autotransport* at, const char* service);
AUTOTRANSPORT_API void autotransport_set_georeconnect(autotransport* at, int on);
AUTOTRANSPORT_API void autotransport_set_servicereconnect(autotransport* at, const char* service);
AUTOTRANSPORT_API void autotransport_set_servicereconnect_disable_rproxy(autotransport* at, const char* service);
AUTOTRANSPORT_API void autotransport_set_report(autotransport* at, autotransport_report_cb report, void* user);
/* Hides short outages of the server connection behind a reconnect queue. */
AUTOTRANSPORT_API void autotransport_enable_reconnect_queue(autotransport* at);

/* Lists the connection methods through the report callback; connects nowhere. */
AUTOTRANSPORT_API void autotransport_report_transports(autotransport* at);
/* timeout in seconds per attempt, negative for the default (20). 1 when
 * connected; 0 when every method failed. Callbacks may be null. */
AUTOTRANSPORT_API int autotransport_connect(autotransport* at, int timeout, void* user,
                                            autotransport_received_cb received, autotransport_broken_cb broken,
                                            autotransport_queue_empty_cb queue_empty,
                                            autotransport_channel_closed_cb channel_closed,
                                            autotransport_channel_error_cb channel_error, autotransport_pong_cb pong);
/* The channel number, or -1. */
AUTOTRANSPORT_API long long autotransport_open_channel(autotransport* at, const char* name);
AUTOTRANSPORT_API long long autotransport_open_channel_ssl(autotransport* at, const char* name);
AUTOTRANSPORT_API int autotransport_send(autotransport* at, long long channel, void* buffer);
/* buffer may be null: an empty payload. */
AUTOTRANSPORT_API int autotransport_ping(autotransport* at, void* buffer);
AUTOTRANSPORT_API long autotransport_last_received(autotransport* at);
AUTOTRANSPORT_API int autotransport_get_server(autotransport* at, const char** text, int* length);
AUTOTRANSPORT_API int autotransport_get_connect_options(autotransport* at, const char** text, int* length);
AUTOTRANSPORT_API int autotransport_get_connection_def(autotransport* at, const char** text, int* length);
AUTOTRANSPORT_API int autotransport_get_service_address(autotransport* at, const char** address,
                                                        int* address_length, const char** ports,
                                                        int* ports_length);

#ifdef __cplusplus
}

/* Applies an option map of the application's connect settings. */
AUTOTRANSPORT_API void autotransport_fill_from_options(autotransport* at,
                                                       const std::map<std::string, std::string>& options);
/* Replaces the transport filter (an empty handle clears it); throws. */
AUTOTRANSPORT_API void autotransport_enable_filter_(autotransport* at,
                                                    tovu::object<tovu::AutoTransportFilter> filter);

namespace tovu {
// The grid of the handle's connection, in user scope, owned by the caller;
// throws "create_connection_def_from_autotransport" while not connected.
connection_def* create_connection_def_from_autotransport(autotransport* at);
}
#endif

#endif
