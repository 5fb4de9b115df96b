#include "common/host_startup.h"

#include "tovu-rpt/exception.h"
#include "tovu-rpt/netbuf.h"
#include "common/product.h"
#include "common/settings.h"

namespace velmora {

vorqjson::element read_info_packet(const char* (*info)(int& length)) {
    int length = 0;
    info(length);
    const char* bytes = info(length);
    return decode_info_packet(bytes, length);
}

vorqjson::element decode_info_packet(const char* bytes, int length) {
    if (!bytes || length < 0)
        throw tovu::exception("info_packet");
    netbuf nb;
    nb.append(bytes, length);
    vorqjson::element e;
    e.pop(nb, false);
    if (!nb.empty())
        throw tovu::exception("info_packet");
    return e;
}

void register_builtin_packets() {
    static const struct {
        const char* name;
        const char* (*info)(int&);
    } packets[] = {{"main", plugin_main::info_packet},
                   {"customization", plugin_customization::info_packet},
                   {"previews", plugin_previews::info_packet},
                   {"connect", plugin_connect::info_packet}};
    for (const auto& p : packets)
        settings::schema_add(p.name, read_info_packet(p.info));
}

}  // namespace velmora
