#include "plugins/desktop/x11/desktop_pictures.h"

#include <gio/gio.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <map>
#include <vector>

#include "platform/display_list.h"
#include "plugins/desktop/x11/x_root.h"
#include "tovu-rpt/log.h"

namespace platform {
namespace {

const char* const saved_tag = "x11-root";
const char* const gnome_schema = "org.gnome.desktop.background";
const char* const gnome_keys[] = {"picture-options", "primary-color"};

// Ours among the root pixmaps: the one to free when the saved one is back.
const char* const plain_property = "_VELMORA_PLAIN_PMAP";

std::string hex(uint32_t v) {
    char buf[16];
    snprintf(buf, sizeof buf, "0x%x", v);
    return buf;
}

GSettings* gnome_settings(const tovu::fmt_dbg& log) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, gnome_schema, TRUE) : nullptr;
    if (!schema) {
        log.fmt_verbose("no GNOME background setting here (schema %1% not installed)", gnome_schema);
        return nullptr;
    }
    g_settings_schema_unref(schema);
    return g_settings_new(gnome_schema);
}

// key=value lines; GNOME's values in GVariant text.
std::map<std::string, std::string> parse(const std::string& saved) {
    std::map<std::string, std::string> out;
    size_t at = 0;
    while (at < saved.size()) {
        size_t end = saved.find('\n', at);
        if (end == std::string::npos)
            end = saved.size();
        const std::string line = saved.substr(at, end - at);
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            out[line.substr(0, eq)] = line.substr(eq + 1);
        at = end + 1;
    }
    return out;
}

class root_background final : public desktop_pictures {
public:
    explicit root_background(size_t screens) : m_screens(screens) {}
    size_t screen_count() override { return m_screens; }

    std::string picture(size_t screen) override {
        if (screen != 0 || screen >= m_screens)
            return std::string();
        const tovu::fmt_dbg log("desktop_pictures");
        std::string out = saved_tag;
        x_root x;
        if (x.up()) {
            out += "\npixmap=" + hex(x.pixmap_property("_XROOTPMAP_ID"));
            out += "\nesetroot=" + hex(x.pixmap_property("ESETROOT_PMAP_ID"));
        }
        if (GSettings* s = gnome_settings(log)) {
            for (const char* key : gnome_keys) {
                GVariant* v = g_settings_get_value(s, key);
                gchar* text = g_variant_print(v, FALSE);
                out += std::string("\ngnome.") + key + "=" + text;
                g_free(text);
                g_variant_unref(v);
            }
            g_object_unref(s);
        }
        return out;
    }

    bool set_picture(size_t screen, const std::string& picture, std::string& error) override {
        if (screen >= m_screens) {
            error = "no screen " + std::to_string(screen);
            return false;
        }
        // Later screens show the root that screen 0 restores.
        if (picture.empty() && screen != 0)
            return true;
        const std::map<std::string, std::string> saved = parse(picture);
        if (picture.compare(0, strlen(saved_tag), saved_tag) != 0) {
            error = "not a saved desktop background: \"" + picture + "\"";
            return false;
        }
        const tovu::fmt_dbg log("desktop_pictures");
        bool ok = restore_root(saved, log, error);
        restore_gnome(saved, log, error, ok);
        return ok;
    }

    bool set_plain(size_t screen, std::string& error) override {
        if (screen >= m_screens) {
            error = "no screen " + std::to_string(screen);
            return false;
        }
        if (screen != 0)
            return true;
        const tovu::fmt_dbg log("desktop_pictures");
        const bool ok = plain_root(log, error);
        if (GSettings* s = gnome_settings(log)) {
            char colour[8];
            snprintf(colour, sizeof colour, "#%06x", plain_colour);
            g_settings_set_string(s, "primary-color", colour);
            g_settings_set_string(s, "picture-options", "none");
            g_settings_sync();
            g_object_unref(s);
        }
        return ok;
    }

private:
    static bool plain_root(const tovu::fmt_dbg& log, std::string& error) {
        x_root x;
        if (!x.up()) {
            error = "no X display";
            return false;
        }
        const uint32_t shown = x.pixmap_property("_XROOTPMAP_ID"), ours = x.pixmap_property(plain_property);
        if (ours && shown == ours && x.pixmap_exists(ours))
            return true;
        if (!shown)
            log.fmt_verbose("the root window names no background pixmap; it shows the default one after");
        // The pixmap stays after this connection closes, as a background
        // setter's does, so the root and the properties keep naming it.
        x_root owner;
        if (!owner.up()) {
            error = "no X display";
            return false;
        }
        xcb_connection_t* c = owner.c;
        xcb_screen_t* s = owner.screen;
        xcb_set_close_down_mode(c, XCB_CLOSE_DOWN_RETAIN_PERMANENT);
        const uint32_t pixmap = xcb_generate_id(c), gc = xcb_generate_id(c);
        xcb_create_pixmap(c, s->root_depth, pixmap, s->root, s->width_in_pixels, s->height_in_pixels);
        uint32_t pixel = s->black_pixel;
        auto wide = [](unsigned v) { return uint16_t(v * 257); };
        xcb_alloc_color_reply_t* colour = xcb_alloc_color_reply(
            c,
            xcb_alloc_color(c, s->default_colormap, wide(plain_colour >> 16), wide((plain_colour >> 8) & 0xff),
                            wide(plain_colour & 0xff)),
            nullptr);
        if (colour)
            pixel = colour->pixel;
        free(colour);
        xcb_create_gc(c, gc, pixmap, XCB_GC_FOREGROUND, &pixel);
        const xcb_rectangle_t all = {0, 0, s->width_in_pixels, s->height_in_pixels};
        xcb_poly_fill_rectangle(c, pixmap, gc, 1, &all);
        xcb_free_gc(c, gc);
        owner.show(pixmap);
        owner.set_pixmap_property("_XROOTPMAP_ID", pixmap);
        if (x.pixmap_property("ESETROOT_PMAP_ID"))
            owner.set_pixmap_property("ESETROOT_PMAP_ID", pixmap);
        owner.set_pixmap_property(plain_property, pixmap);
        if (!owner.sync()) {
            error = "the X connection failed";
            return false;
        }
        // A plain pixmap left by an earlier run is not shown any more.
        if (ours && ours != pixmap)
            xcb_kill_client(x.c, ours);
        x.sync();
        return true;
    }

    static bool restore_root(const std::map<std::string, std::string>& saved, const tovu::fmt_dbg& log,
                             std::string& error) {
        auto field = [&](const char* key) {
            auto it = saved.find(key);
            return it == saved.end() ? 0u : uint32_t(strtoul(it->second.c_str(), nullptr, 16));
        };
        x_root x;
        if (!x.up()) {
            error = "no X display";
            return false;
        }
        const uint32_t pixmap = field("pixmap"), esetroot = field("esetroot");
        const uint32_t ours = x.pixmap_property(plain_property);
        bool ok = true;
        if (pixmap && pixmap != ours && x.pixmap_exists(pixmap)) {
            x.show(pixmap);
            x.set_pixmap_property("_XROOTPMAP_ID", pixmap);
            x.set_pixmap_property("ESETROOT_PMAP_ID", esetroot);
        } else {
            if (pixmap) {
                error = "the saved root pixmap " + hex(pixmap) + " is gone; the root shows the default background";
                ok = false;
            } else {
                log.fmt_verbose("no root pixmap was saved; the root shows the default background");
            }
            x.show(XCB_BACK_PIXMAP_NONE);
            for (const char* name : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"})
                if (ours && x.pixmap_property(name) == ours)
                    x.set_pixmap_property(name, 0);
        }
        if (ours) {
            // Frees the pixmap with the closed connection that made it.
            xcb_kill_client(x.c, ours);
            x.set_pixmap_property(plain_property, 0);
        }
        if (!x.sync() && ok) {
            error = "the X connection failed";
            ok = false;
        }
        return ok;
    }

    static void restore_gnome(const std::map<std::string, std::string>& saved, const tovu::fmt_dbg& log,
                              std::string& error, bool& ok) {
        if (saved.count(std::string("gnome.") + gnome_keys[0]) == 0)
            return;
        GSettings* s = gnome_settings(log);
        if (!s)
            return;
        GSettingsSchema* schema = nullptr;
        g_object_get(s, "settings-schema", &schema, nullptr);
        for (const char* key : gnome_keys) {
            auto it = saved.find(std::string("gnome.") + key);
            if (it == saved.end())
                continue;
            GSettingsSchemaKey* k = g_settings_schema_get_key(schema, key);
            GVariant* v = g_variant_parse(g_settings_schema_key_get_value_type(k), it->second.c_str(), nullptr,
                                          nullptr, nullptr);
            g_settings_schema_key_unref(k);
            const bool set = v && g_settings_set_value(s, key, v);
            if (v)
                g_variant_unref(v);
            if (!set) {
                if (ok)
                    error = std::string("cannot restore GNOME's ") + key + " " + it->second;
                ok = false;
            }
        }
        g_settings_schema_unref(schema);
        g_settings_sync();
        g_object_unref(s);
    }

    size_t m_screens;
};

}  // namespace

std::unique_ptr<desktop_pictures> make_desktop_pictures() {
    std::vector<display_info> displays;
    std::string error;
    active_displays(displays, error);
    return std::unique_ptr<desktop_pictures>(new root_background(displays.size()));
}

}  // namespace platform
