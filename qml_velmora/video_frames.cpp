#include "qml_velmora/video_frames.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QtQml>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "QtUtils/queued_handoff.h"
#include "common/plugin_abi.h"
#include "common/plugin_host.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/rect.h"
#include "tovu-rpt/threads.h"
#include "qml_velmora/video_output.h"

namespace velmora_qml {
int32_t g_qml_video_count = 0;
int32_t g_qml_image_ref_count = 0;
}  // namespace velmora_qml

std::atomic<uint64_t> image_ref::g_max_texture{4096};
std::atomic<int64_t> video_frames::g_tile_uploads{0};

using tovu_abi::Point;
using tovu_abi::Rect;
using tovu_abi::Size;

image_ref::image_ref(const Size& size, uint64_t tile_size) : m_size(size), m_tile(tile_size ? tile_size : 1) {
    if (size.width <= 0 || size.height <= 0 || size.width > k_max_side || size.height > k_max_side)
        throw tovu::exception::function("image_ref");
    const uint64_t w = uint64_t(size.width), h = uint64_t(size.height);
    const uint64_t columns = (w + m_tile - 1) / m_tile;
    m_rows = (h + m_tile - 1) / m_tile;
    // In 64 bits: the largest accepted frame needs more than 4 GB.
    const uint64_t bytes = columns * 128 + ((w + 4) * h * 4 + 256);
    // Cleared, so a frame shows black until it is drawn, never old memory.
    m_block = static_cast<uint8_t*>(std::calloc(1, size_t(bytes)));
    if (!m_block)
        throw tovu::exception::function("image_ref");
    m_columns.reserve(size_t(columns));
    m_tiles.reserve(size_t(columns * m_rows));
    uint8_t* p = m_block;
    for (uint64_t i = 0; i < columns; ++i) {
        for (int b = 0; b < 128; ++b) p[b] = uint8_t(b);
        p += 128;
        Rect r{int32_t(i * m_tile), 0, int32_t(m_tile > w ? w : m_tile), size.height};
        r.clip(Rect{0, 0, size.width, size.height});
        const mask_t bit = mask_t(1) << ((i * m_rows) % 32);
        m_columns.push_back(column{r, r.width * 4, bit, p});
        p += size_t(r.width) * 4 * h;
    }
    for (uint64_t j = 0; j < columns; ++j) {
        const column& c = m_columns[size_t(j)];
        uint8_t* tp = c.pixels;
        for (uint64_t k = 0; k < m_rows; ++k) {
            Rect r{c.rect.x, int32_t(k * m_tile), c.rect.width, int32_t(m_tile > h ? h : m_tile)};
            r.clip(Rect{0, 0, size.width, size.height});
            m_tiles.push_back(tile{r, c.stride, m_rows * j + k, c.bit, tp});
            tp += size_t(c.stride) * size_t(r.height);
        }
    }
}

image_ref::~image_ref() { std::free(m_block); }

mouse_ref::mouse_ref(const Size& size, const Point& hotspot, const void* pixels)
    : image_ref(size, 131072), m_hotspot(hotspot) {
    const column& c = columns()[0];
    std::memcpy(c.pixels, pixels, size_t(size.width) * 4 * size_t(size.height));
}

namespace {

const tovu::errlog g_frame_log("frame");

// Every map keyed by the path's UTF-8 text; one lock for all.
struct frame_registry {
    tovu::rec_mutex mutex;
    std::map<std::string, std::vector<QVorqDeclarativeVideoOutput*>> items;
    std::map<std::string, tovu::refc_obj<image_ref>> images;
    std::map<std::string, tovu_abi::refc_obj<tovu_abi::input_event_ifc>> inputs;
    std::map<std::string, tovu_abi::refc_obj<tovu_abi::image_frame_ifc>> frames;
    // The frames of this application alive now: another frame handed to
    // copy_from is used only when it is one of them.
    std::set<const tovu_abi::image_frame_ifc*> ours;
};

frame_registry& registry() {
    static frame_registry* r = new frame_registry;
    return *r;
}

// Events go out under the registry lock: an item leaves its list under the
// same lock before it is destroyed, so nothing is posted to a dead item.
template <class Make>
void post_to_items(frame_registry& reg, const std::string& path, Make make) {
    auto it = reg.items.find(path);
    if (it == reg.items.end())
        return;
    for (QVorqDeclarativeVideoOutput* item : it->second) {
        QEvent* e = make();
        // Taken over by the item's event(); see queued_handoff.h.
        QtUtils::handed_over(e);
        QCoreApplication::postEvent(item, e);
    }
}

void post_frame_changed(frame_registry& reg, const std::string& path) {
    tovu::refc_obj<image_ref> image;
    auto found = reg.images.find(path);
    if (found != reg.images.end())
        image = found->second;
    post_to_items(reg, path, [&] { return new QtFrameChanged(image); });
}

// Cuts r and the block it is copied from (at from, offset by the same
// amount) to their images' bounds; false when nothing is left.
bool clip_pair(Rect& r, Point& from, const Rect& dst_bounds, const Rect& src_bounds) {
    const int64_t dx = int64_t(from.x) - r.x, dy = int64_t(from.y) - r.y;
    if (!r.clip(dst_bounds))
        return false;
    const int64_t sx = r.x + dx, sy = r.y + dy;
    if (sx < INT32_MIN || sx > INT32_MAX || sy < INT32_MIN || sy > INT32_MAX)
        return false;
    Rect s{int32_t(sx), int32_t(sy), r.width, r.height};
    if (!s.clip(src_bounds))
        return false;
    r = Rect{int32_t(s.x - dx), int32_t(s.y - dy), s.width, s.height};
    from = Point{s.x, s.y};
    return true;
}

class qml_video_tiled_frame final : public tovu_abi::image_frame_ifc {
public:
    qml_video_tiled_frame(std::string path, const tovu::refc_obj<image_ref>& image,
                          tovu_abi::input_event_ifc* input)
        : m_path(std::move(path)), m_image(image), m_img(image.get()), m_input(input) {
        frame_registry& reg = registry();
        tovu::rec_lock l(reg.mutex);
        reg.ours.insert(this);
    }

    int32_t add_ref() override { return m_count.fetch_add(1) + 1; }
    int32_t release() override {
        const int32_t n = m_count.fetch_sub(1) - 1;
        if (n == 0)
            destroy();
        return n;
    }
    int32_t version() override { return 4; }

    void close() override {
        frame_registry& reg = registry();
        tovu::refc_obj<image_ref> image;
        tovu_abi::refc_obj<tovu_abi::input_event_ifc> input;
        tovu_abi::refc_obj<tovu_abi::image_frame_ifc> frame;
        try {
            tovu::rec_lock l(reg.mutex);
            // A second frame under a live path closes only itself.
            if (!registered(reg))
                return;
            auto f = reg.frames.find(m_path);
            frame = std::move(f->second);
            reg.frames.erase(f);
            auto i = reg.images.find(m_path);
            if (i != reg.images.end()) {
                image = std::move(i->second);
                reg.images.erase(i);
            }
            auto in = reg.inputs.find(m_path);
            if (in != reg.inputs.end()) {
                input = std::move(in->second);
                reg.inputs.erase(in);
            }
            post_frame_changed(reg, m_path);
        } catch (...) {
            // Nothing crosses the plug-in boundary.
        }
        // The handles go after the lock: the input's release runs the plug-in.
    }

    void fill_rect(const Rect& r, uint32_t pixel) override {
        Rect c = r;
        if (!c.clip(bounds()))
            return;
        m_dirty.merge(c);
        for_columns(c, [&](const image_ref::column& col, const Rect& part) {
            tovu::graph::fill_rect_4(col.pixels, col.stride, shifted(part, col), pixel);
        });
    }

    void image_rect(const Rect& r, const void* pixels, int32_t stride) override {
        Rect c = r;
        if (!pixels || !c.clip(bounds()))
            return;
        m_dirty.merge(c);
        const uint8_t* src = static_cast<const uint8_t*>(pixels);
        for_columns(c, [&](const image_ref::column& col, const Rect& part) {
            const uint8_t* from = src + ptrdiff_t(part.x - r.x) * 4 + ptrdiff_t(part.y - r.y) * stride;
            tovu::graph::image_rect_4(col.pixels, col.stride, shifted(part, col), from, stride);
        });
    }

    void copy_rect(const Rect& r, const Point& from) override {
        Rect c = r;
        Point p = from;
        if (!clip_pair(c, p, bounds(), bounds()))
            return;
        m_dirty.merge(c);
        if (m_img->columns().size() == 1) {
            const image_ref::column& col = m_img->columns()[0];
            tovu::graph::copy_rect_4(col.pixels, col.stride, col.pixels, col.stride, c, p);
            m_mask |= 1;
            return;
        }
        tile_copy(*m_img, c, p);
    }

    void copy_from(const Rect& r, tovu_abi::image_frame_ifc* other) override {
        qml_video_tiled_frame* o = nullptr;
        {
            frame_registry& reg = registry();
            tovu::rec_lock l(reg.mutex);
            if (other && reg.ours.count(other))
                o = static_cast<qml_video_tiled_frame*>(other);
        }
        // The caller holds both frames for the call.
        if (!o || o->m_img->width() != m_img->width() || o->m_img->height() != m_img->height())
            return;
        Rect c = r;
        if (!c.clip(bounds()))
            return;
        m_dirty.merge(c);
        const image_ref& src = *o->m_img;
        if (m_img->columns().size() == 1 && src.columns().size() == 1) {
            const image_ref::column& d = m_img->columns()[0];
            const image_ref::column& s = src.columns()[0];
            tovu::graph::image_rect_4(d.pixels, d.stride, c,
                                      s.pixels + ptrdiff_t(c.y) * s.stride + ptrdiff_t(c.x) * 4, s.stride);
            m_mask |= 1;
            return;
        }
        tile_copy(src, c, Point{c.x, c.y});
    }

    void present_plain() override { present(nullptr); }
    Size size() override { return Size{m_img->width(), m_img->height()}; }

    void read_rect(const Rect& r, void* pixels, int32_t stride) override {
        Rect c = r;
        if (!pixels || !c.clip(bounds()))
            return;
        uint8_t* dst = static_cast<uint8_t*>(pixels);
        for (const image_ref::column& col : m_img->columns()) {
            Rect part = c;
            if (!part.clip(col.rect) || part.width <= 0 || part.height <= 0)
                continue;
            uint8_t* to = dst + ptrdiff_t(part.x - r.x) * 4 + ptrdiff_t(part.y - r.y) * stride;
            tovu::graph::image_rect_4(to, stride, Rect{0, 0, part.width, part.height},
                                      col.pixels + ptrdiff_t(part.y) * col.stride +
                                          ptrdiff_t(part.x - col.rect.x) * 4,
                                      col.stride);
        }
    }

    // Kept for the image; the application reads nothing from it.
    void set_local_pointer(bool local) override { m_img->set_image_flag(local); }

    void set_cursor(const Size& size, const Point& hotspot, const void* pixels) override {
        if (!pixels || size.width <= 0 || size.height <= 0 || size.width > 128 || size.height > 128)
            return;
        try {
            tovu::refc_obj<mouse_ref> cursor(new mouse_ref(size, hotspot, pixels));
            frame_registry& reg = registry();
            tovu::rec_lock l(reg.mutex);
            if (registered(reg))
                post_to_items(reg, m_path, [&] { return new QtPresentMouse(cursor); });
        } catch (...) {
            // The previous cursor stays.
        }
    }

    void present(tovu_abi::image_frame_presented* pr) override {
        const image_ref::mask_t mask = m_mask;
        m_mask = 0;
        m_dirty = Rect{0, 0, -1, -1};
        try {
            tovu_abi::refc_obj<tovu_abi::image_frame_presented> callback(pr);
            frame_registry& reg = registry();
            tovu::rec_lock l(reg.mutex);
            if (registered(reg))
                post_to_items(reg, m_path, [&] { return new QtPresentTiled(mask, callback); });
        } catch (...) {
            // Nothing crosses the plug-in boundary.
        }
    }

    void destroy() override { delete this; }

    const image_ref* image() const { return m_img; }

private:
    ~qml_video_tiled_frame() {
        frame_registry& reg = registry();
        tovu::rec_lock l(reg.mutex);
        reg.ours.erase(this);
    }

    // Only the path's registered frame reaches its items; the caller of a
    // second one draws for nobody.
    bool registered(frame_registry& reg) const {
        auto f = reg.frames.find(m_path);
        return f != reg.frames.end() && f->second.get() == this;
    }
    Rect bounds() const { return Rect{0, 0, m_img->width(), m_img->height()}; }
    static Rect shifted(const Rect& r, const image_ref::column& col) {
        return Rect{r.x - col.rect.x, r.y, r.width, r.height};
    }

    // op(column, part of r in that column, frame coordinates) for every
    // column r touches; each one's bit joins the dirty mask.
    template <class Op>
    void for_columns(const Rect& r, Op op) {
        const std::vector<image_ref::column>& cols = m_img->columns();
        if (cols.size() == 1) {
            op(cols[0], r);
            m_mask |= 1;
            return;
        }
        for (const image_ref::column& col : cols) {
            Rect part = r;
            if (!part.clip(col.rect))
                continue;
            op(col, part);
            m_mask |= col.bit;
        }
    }

    // r of this image from the block of src at p, column by column, in the
    // direction that reads every source pixel before it is overwritten.
    void tile_copy(const image_ref& src, const Rect& r, const Point& p) {
        const std::vector<image_ref::column>& dcols = m_img->columns();
        const std::vector<image_ref::column>& scols = src.columns();
        const bool leftwards = p.x < r.x;
        const size_t nd = dcols.size(), ns = scols.size();
        for (size_t di = 0; di < nd; ++di) {
            const image_ref::column& D = dcols[leftwards ? nd - 1 - di : di];
            Rect a = r;
            if (!a.clip(D.rect))
                continue;
            const Rect s{a.x - r.x + p.x, p.y + (a.y - r.y), a.width, a.height};
            for (size_t si = 0; si < ns; ++si) {
                const image_ref::column& S = scols[leftwards ? ns - 1 - si : si];
                Rect b = s;
                if (!b.clip(S.rect))
                    continue;
                tovu::graph::copy_rect_4(D.pixels, D.stride, S.pixels, S.stride,
                                         Rect{a.x + (b.x - s.x) - D.rect.x, a.y, b.width, b.height},
                                         Point{b.x - S.rect.x, b.y});
                m_mask |= D.bit;
            }
        }
    }

    std::atomic<int32_t> m_count{0};
    const std::string m_path;
    Rect m_dirty{0, 0, -1, -1};
    image_ref::mask_t m_mask = 0;
    tovu::refc_obj<image_ref> m_image;
    image_ref* m_img;
    tovu_abi::refc_obj<tovu_abi::input_event_ifc> m_input;
};

}  // namespace

tovu_abi::image_frame_ifc* program_frame_alloc(xapi_in<std::string> path_in, Size& size,
                                               tovu_abi::input_event_ifc* input) {
    qml_video_tiled_frame* frame = nullptr;
    try {
        const std::string path = path_in.str();
        // Frames without input are tiled as well: one texture past the
        // OpenGL limit would stay black.
        tovu::refc_obj<image_ref> image(new image_ref(size, image_ref::g_max_texture.load()));
        frame = new qml_video_tiled_frame(path, image, input);
        frame->add_ref();  // the caller's
        if (input && input->version() >= 3)
            input->mouse_event(1200, Point{0, 0}, 0);
        g_frame_log.fmt_verbose("adding: %1% native:%2%", path, image.get()->native());
        frame_registry& reg = registry();
        tovu::rec_lock l(reg.mutex);
        if (reg.images.count(path))
            return frame;
        reg.images[path] = image;
        reg.frames[path] = tovu_abi::refc_obj<tovu_abi::image_frame_ifc>(frame);
        if (input)
            reg.inputs[path] = tovu_abi::refc_obj<tovu_abi::input_event_ifc>(input);
        post_frame_changed(reg, path);
        return frame;
    } catch (...) {
        g_frame_log.fmt_verbose("no frame of %1%x%2%", size.width, size.height);
        if (frame)
            frame->release();
        return nullptr;
    }
}

namespace video_frames {

void register_item(const std::string& path, QVorqDeclarativeVideoOutput* item) {
    frame_registry& reg = registry();
    tovu::rec_lock l(reg.mutex);
    reg.items[path].push_back(item);
    post_frame_changed(reg, path);
}

void unregister_item(const std::string& path, QVorqDeclarativeVideoOutput* item) {
    frame_registry& reg = registry();
    tovu::rec_lock l(reg.mutex);
    auto it = reg.items.find(path);
    if (it == reg.items.end())
        return;
    std::vector<QVorqDeclarativeVideoOutput*>& list = it->second;
    list.erase(std::remove(list.begin(), list.end(), item), list.end());
    if (list.empty())
        reg.items.erase(it);
}

tovu_abi::refc_obj<tovu_abi::input_event_ifc> input_of(const std::string& path) {
    frame_registry& reg = registry();
    tovu::rec_lock l(reg.mutex);
    auto it = reg.inputs.find(path);
    return it == reg.inputs.end() ? tovu_abi::refc_obj<tovu_abi::input_event_ifc>() : it->second;
}

tovu_abi::refc_obj<tovu_abi::image_frame_ifc> frame_of(const std::string& path) {
    frame_registry& reg = registry();
    tovu::rec_lock l(reg.mutex);
    auto it = reg.frames.find(path);
    return it == reg.frames.end() ? tovu_abi::refc_obj<tovu_abi::image_frame_ifc>() : it->second;
}

void watch_window(QQuickWindow* window) {
    static std::atomic<bool> queried{false};
    if (!window || queried.load())
        return;
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = QObject::connect(
        window, &QQuickWindow::beforeRendering, window,
        [connection] {
            QObject::disconnect(*connection);
            QOpenGLContext* gl = QOpenGLContext::currentContext();
            if (!gl || queried.exchange(true))
                return;
            GLint most = 0;
            gl->functions()->glGetIntegerv(GL_MAX_TEXTURE_SIZE, &most);
            tovu::errlog("VorqQuickView").fmt_verbose("openGl created, maxSize: %1%", int(most));
            if (most > 0)
                image_ref::g_max_texture = uint64_t(most);
        },
        Qt::DirectConnection);
}

}  // namespace video_frames

bool image_ref_to_clipboard(const std::string& path) {
    tovu_abi::refc_obj<tovu_abi::image_frame_ifc> frame = video_frames::frame_of(path);
    if (!frame)
        return false;
    const Size s = frame.get()->size();
    QImage image(s.width, s.height, QImage::Format_RGB32);
    if (image.isNull())
        return false;
    frame.get()->read_rect(Rect{0, 0, s.width, s.height}, image.bits(), int32_t(image.bytesPerLine()));
    // The fourth byte is nobody's: RGB32 wants it 0xff.
    for (int y = 0; y < s.height; ++y) {
        uint32_t* row = reinterpret_cast<uint32_t*>(image.scanLine(y));
        for (int x = 0; x < s.width; ++x) row[x] |= 0xff000000u;
    }
    QGuiApplication::clipboard()->setImage(image, QClipboard::Clipboard);
    return true;
}

void image_ref_startup() {
    registry();
    velmora::g_plugin_abi_impl_frame_alloc = &program_frame_alloc;
    qmlRegisterType<QVorqDeclarativeVideoOutput>("Velmora", 1, 0, "VorqVideoOutput");
    if (plugin_abi::g_init_ifc) {
        plugin_abi::g_init_ifc->register_counter("qml_video_count", &velmora_qml::g_qml_video_count);
        plugin_abi::g_init_ifc->register_counter("qml_image_ref_count", &velmora_qml::g_qml_image_ref_count);
    }
}
