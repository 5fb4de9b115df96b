#include "qml_velmora/video_output.h"

#include <QImage>
#include <QJSValue>
#include <QKeyEvent>
#include <QPixmap>
#include <QQuickWindow>
#include <cmath>

#include "QtUtils/queued_handoff.h"
#include "QtUtils/qtutils_util.h"
#include "tovu-rpt/hash.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/vorqjson.h"

namespace {

const tovu::errlog g_video_log("video");
const image_ref::mask_t k_all = ~image_ref::mask_t(0);

template <class T>
const T* raw(const tovu::refc_obj<T>& h) {
    return h.bool_test() ? h.get() : nullptr;
}

// UTF-16 to code points: a pair gives one, a lone surrogate U+FFFD.
std::vector<uint32_t> code_points(const QString& s) {
    std::vector<uint32_t> out;
    for (int i = 0; i < s.size(); ++i) {
        const ushort u = s.at(i).unicode();
        if (QChar::isHighSurrogate(u) && i + 1 < s.size() && QChar::isLowSurrogate(s.at(i + 1).unicode())) {
            out.push_back(QChar::surrogateToUcs4(u, s.at(i + 1).unicode()));
            ++i;
        } else if (QChar::isSurrogate(u)) {
            out.push_back(0xFFFD);
        } else {
            out.push_back(u);
        }
    }
    return out;
}

uint32_t first_code_point(const QString& s) {
    const std::vector<uint32_t> c = code_points(s.left(2));
    return c.empty() ? 0 : c[0];
}

}  // namespace

namespace video_layout {

result compute(const input& in) {
    result r;
    const int fw = in.focus.width(), fh = in.focus.height();
    r.client = QSize(int(in.width), int(in.height));
    if (fw <= 0 || fh <= 0) {
        r.viewport = QRect(QPoint(0, 0), QPoint(0, 0));
        r.content_scroll_reset = true;
        return r;
    }
    int dw = 1, dh = 1;
    for (;;) {
        const int cw = r.client.width(), ch = r.client.height();
        if (cw <= 0 || ch <= 0) {
            r.scale_x = r.scale_y = 1;
            dw = dh = 1;
            break;
        }
        bool may_h = false, may_v = false;
        switch (in.fill_mode) {
        case QVorqDeclarativeVideoOutput::FillModeFit:
            r.scale_x = r.scale_y = double(fh) / fw > double(ch) / cw ? double(fh) / ch : double(fw) / cw;
            break;
        case QVorqDeclarativeVideoOutput::FillModeFitVertical:
            r.scale_x = r.scale_y = double(fh) / ch;
            may_h = true;
            break;
        case QVorqDeclarativeVideoOutput::FillModeFitHorizontal:
            r.scale_x = r.scale_y = double(fw) / cw;
            may_v = true;
            break;
        case QVorqDeclarativeVideoOutput::FillModeStretch:
            r.scale_x = double(fw) / cw;
            r.scale_y = double(fh) / ch;
            break;
        case QVorqDeclarativeVideoOutput::FillModeOneOnOne:
            r.scale_x = r.scale_y = 1;
            may_h = may_v = true;
            break;
        case QVorqDeclarativeVideoOutput::FillModeOneOnTwo:
            r.scale_x = r.scale_y = 0.5;
            may_h = may_v = true;
            break;
        default:
            r.scale_x = r.scale_y = 1;
            break;
        }
        dw = int(fw / r.scale_x);
        dh = int(fh / r.scale_y);
        bool added = false;
        if (may_h && !r.scroll_horizontal && dw > cw) {
            r.scroll_horizontal = true;
            r.client.setHeight(r.client.height() - in.scroll_sizes.width());
            added = true;
        }
        if (may_v && !r.scroll_vertical && dh > r.client.height()) {
            r.scroll_vertical = true;
            r.client.setWidth(r.client.width() - in.scroll_sizes.height());
            added = true;
        }
        if (!added)
            break;
    }
    r.viewport = QRect(QPoint(0, 0), QPoint(dw - 1, dh - 1));
    const int ow = dw + (r.scroll_vertical ? in.scroll_sizes.height() : 0);
    const int oh = dh + (r.scroll_horizontal ? in.scroll_sizes.width() : 0);
    if (in.width > ow)
        r.viewport.translate(int((in.width - ow) * 0.5), 0);
    if (in.height > oh)
        r.viewport.translate(0, int((in.height - oh) * 0.5));
    return r;
}

tile_place place_tile(const QRect& focus, const QRect& viewport, const QPoint& scroll, double image_w,
                      double image_h, double nx, double ny, double nw, double nh) {
    const double fx = focus.x(), fy = focus.y(), fw = focus.width(), fh = focus.height();
    const double vx = viewport.x(), vy = viewport.y(), vw = viewport.width(), vh = viewport.height();
    // Each axis by its own ratio: with unequal scales (stretch) a focus top
    // below 0 would otherwise land the picture off by the wrong amount.
    const double rx = fw / vw, ry = fh / vh;
    const double ox = vx - scroll.x() - fx / rx, oy = vy - scroll.y() - fy / ry;
    const double pw = (image_w / fw) * vw, ph = (image_h / fh) * vh;
    const double x0 = nx * pw + ox, y0 = ny * ph + oy;
    return tile_place{float(x0), float(y0), float(x0 + nw * pw), float(y0 + nh * ph)};
}

QRectF clip_rect(const QSize& client, const QRect& viewport) {
    const QRect c = QRect(0, 0, client.width(), client.height()) & viewport;
    return QRectF(c.left(), c.top(), c.right() - c.left() + 1, c.bottom() - c.top() + 1);
}

}  // namespace video_layout

QVorqDeclarativeVideoOutput::QVorqDeclarativeVideoOutput(QQuickItem* parent) : QQuickItem(parent) {
    setFlag(ItemHasContents, true);
    // Presses reach mousePressEvent (focus) and then what lies below.
    setAcceptedMouseButtons(Qt::AllButtons);
    connect(this, &QQuickItem::windowChanged, this, &QVorqDeclarativeVideoOutput::windowChanged_);
    connect(this, &QQuickItem::activeFocusChanged, this, &QVorqDeclarativeVideoOutput::focusCh_);
}

QVorqDeclarativeVideoOutput::~QVorqDeclarativeVideoOutput() {
    setPath(QString());
    m_presented.reset();
    m_image.reset();
    m_cursor.reset();
}

void QVorqDeclarativeVideoOutput::register_path() { video_frames::register_item(m_path_key, this); }

void QVorqDeclarativeVideoOutput::setPath(const QString& p) {
    if (p == m_path)
        return;
    setCursor(Qt::ArrowCursor);
    if (!m_path_key.empty()) {
        m_image.reset();
        m_pending = k_all;
        if (m_complete) {
            focusCh(false);
            visibleCh(false);
        }
        video_frames::unregister_item(m_path_key, this);
    }
    m_path = p;
    m_path_key = QtUtils::toUtf8(p);
    if (!m_path_key.empty() && m_complete) {
        register_path();
        updateinput();
        m_pending = 0;
        if (m_image) {
            tovu_abi::refc_obj<tovu_abi::image_frame_presented> none;
            present(k_all, tovu_abi::Rect{0, 0, -1, -1}, none);
        }
    }
    emit pathChanged();
}

void QVorqDeclarativeVideoOutput::setFillMode(FillMode m) {
    if (m == m_fill_mode)
        return;
    m_fill_mode = m;
    m_geometry_dirty = true;
    _q_updateGeometry(true);
    emit fillModeChanged(m);
}

void QVorqDeclarativeVideoOutput::writeFocusRect(const QRect& r) {
    const QRect frame(0, 0, m_content_size.width() - 1, m_content_size.height() - 1);
    if (!frame.contains(r))
        return;
    m_focus = r;
    m_geometry_dirty = true;
    _q_updateGeometry(true);
    emit focusRectChanged();
}

void QVorqDeclarativeVideoOutput::setContentScroll(const QPoint& p) {
    if (p == m_content_scroll)
        return;
    m_content_scroll = p;
    emit contentScrollChanged();
    m_geometry_dirty = true;
    update();
}

void QVorqDeclarativeVideoOutput::setOpaqueLast(bool b) {
    if (b == m_opaque_last)
        return;
    m_opaque_last = b;
    g_video_log.fmt_verbose("opaqueLast: %1%", b);
    emit opaqueLastChanged();
}

void QVorqDeclarativeVideoOutput::startRegionSelect() {
    if (m_selection)
        return;
    m_selection = true;
    emit cropSelectionRunningChanged();
}

void QVorqDeclarativeVideoOutput::stopRegionSelect() {
    if (!m_selection)
        return;
    m_selection = false;
    emit cropSelectionRunningChanged();
}

QPoint QVorqDeclarativeVideoOutput::mapPointToSource(QPoint point) {
    int dx = point.x() - m_viewport.left(), dy = point.y() - m_viewport.top();
    if (m_scroll_vertical || m_scroll_horizontal) {
        dx += m_content_scroll.x();
        dy += m_content_scroll.y();
    }
    return QPoint(int(int(dx * m_scale_x) + m_focus.left()), int(int(dy * m_scale_y) + m_focus.top()));
}

void QVorqDeclarativeVideoOutput::deleteFrame() { m_presented.reset(); }

void QVorqDeclarativeVideoOutput::componentComplete() {
    QQuickItem::componentComplete();
    m_complete = true;
    if (!m_path_key.empty())
        register_path();
    updateinput();
}

bool QVorqDeclarativeVideoOutput::event(QEvent* e) {
    // Frames post from their drawing threads.
    QtUtils::taken_over(e);
    switch (int(e->type())) {
    case QtPresentMouseType:
        m_cursor = static_cast<QtPresentMouse*>(e)->cursor;
        emit cursorMouseChanged();
        return true;
    case QtPresentTiledType: {
        QtPresentTiled* t = static_cast<QtPresentTiled*>(e);
        present(t->mask, tovu_abi::Rect{0, 0, -1, -1}, t->presented);
        return true;
    }
    case QtFrameChangedType: {
        QtFrameChanged* f = static_cast<QtFrameChanged*>(e);
        if (raw(f->image) == raw(m_image))
            return true;
        m_pending = k_all;
        std::swap(m_image, f->image);
        const int w = m_image ? m_image.get()->width() : -1, h = m_image ? m_image.get()->height() : -1;
        if (w < 0 || h < 0) {
            m_content_size = QSize(-1, -1);
            m_focus = QRect();
        } else {
            m_content_size = QSize(w, h);
            m_focus = QRect(QPoint(0, 0), QPoint(w - 1, h - 1));
        }
        m_frame_changed = true;
        emit contentSizeChanged();
        _q_updateGeometry(true);
        return true;
    }
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
        tovu_abi::refc_obj<tovu_abi::input_event_ifc> in = input();
        if (in && in->version() >= 3) {
            QKeyEvent* k = static_cast<QKeyEvent*>(e);
            in->qt_key(int(e->type()), k->key(), uint32_t(k->modifiers()), first_code_point(k->text()),
                       int32_t(k->nativeVirtualKey()), int32_t(k->nativeModifiers()));
            e->accept();
            return true;
        }
        break;
    }
    default:
        break;
    }
    return QQuickItem::event(e);
}

void QVorqDeclarativeVideoOutput::present(image_ref::mask_t ch, tovu_abi::Rect,
                                          tovu_abi::refc_obj<tovu_abi::image_frame_presented>& pr) {
    std::swap(m_presented, pr);
    m_presented_called = false;
    // Every presented column is kept until the next sync: a dropped mask
    // would leave its tiles stale until their column changed again.
    m_pending |= ch;
    if (m_complete && isVisible())
        update();
}

void QVorqDeclarativeVideoOutput::_q_updateGeometry(bool dirty) {
    const double g[4] = {x(), y(), width(), height()};
    if (!dirty && qFuzzyCompare(g[0], m_last_geometry[0]) && qFuzzyCompare(g[1], m_last_geometry[1]) &&
        qFuzzyCompare(g[2], m_last_geometry[2]) && qFuzzyCompare(g[3], m_last_geometry[3]))
        return;
    std::copy(g, g + 4, m_last_geometry);
    const QSize old_client = m_client;
    const QRect old_viewport = m_viewport;
    const bool old_v = m_scroll_vertical, old_h = m_scroll_horizontal;
    video_layout::input in;
    in.x = g[0];
    in.y = g[1];
    in.width = g[2];
    in.height = g[3];
    in.fill_mode = m_fill_mode;
    in.focus = m_focus;
    in.scroll_sizes = m_scroll_sizes;
    const video_layout::result r = video_layout::compute(in);
    m_scale_x = r.scale_x;
    m_scale_y = r.scale_y;
    m_scroll_vertical = r.scroll_vertical;
    m_scroll_horizontal = r.scroll_horizontal;
    m_client = r.client;
    m_viewport = r.viewport;
    if (r.content_scroll_reset)
        m_content_scroll = QPoint(0, 0);
    if (m_client != old_client || m_viewport != old_viewport)
        m_geometry_dirty = true;
    // An item without a size of its own takes the implicit one, which lays
    // it out again from inside here: that pass would change the implicit
    // size once more, and so on without end.
    if (m_viewport != old_viewport && !m_in_layout) {
        m_in_layout = true;
        setImplicitSize(m_viewport.width(), m_viewport.height());
        m_in_layout = false;
    }
    if (m_geometry_dirty || dirty)
        update();
    if (old_v != m_scroll_vertical || old_h != m_scroll_horizontal)
        emit scrollChanged();
    if (old_client != m_client)
        emit clientSizeChanged();
    if (old_viewport != m_viewport)
        emit viewPortRectChanged();
}

void QVorqDeclarativeVideoOutput::geometryChanged(const QRectF& n, const QRectF& o) {
    QQuickItem::geometryChanged(n, o);
    if (!m_in_layout)
        _q_updateGeometry(false);
}

void QVorqDeclarativeVideoOutput::mousePressEvent(QMouseEvent* e) {
    QQuickItem::mousePressEvent(e);
    if (!hasActiveFocus()) {
        g_video_log.fmt_verbose("forcing active focus");
        forceActiveFocus(Qt::MouseFocusReason);
    }
}

void QVorqDeclarativeVideoOutput::itemChange(ItemChange change, const ItemChangeData& value) {
    QQuickItem::itemChange(change, value);
    if (change == ItemActiveFocusHasChanged)
        g_video_log.fmt_verbose("focus: %1%", value.boolValue);
    if (change == ItemVisibleHasChanged) {
        g_video_log.fmt_verbose("visible: %1%", value.boolValue);
        // What was presented while hidden is all uploaded now.
        if (value.boolValue) {
            m_pending = k_all;
            update();
        }
    }
}

void QVorqDeclarativeVideoOutput::windowChanged_(QQuickWindow* w) {
    if (!w)
        return;
    updateinput();
    connect(w, &QQuickWindow::frameSwapped, this, &QVorqDeclarativeVideoOutput::deleteFrame,
            Qt::AutoConnection);
    video_frames::watch_window(w);
}

// Input

tovu_abi::refc_obj<tovu_abi::input_event_ifc> QVorqDeclarativeVideoOutput::input() const {
    if (m_path_key.empty())
        return tovu_abi::refc_obj<tovu_abi::input_event_ifc>();
    return video_frames::input_of(m_path_key);
}

void QVorqDeclarativeVideoOutput::focusCh_(bool has_focus) { focusCh(has_focus); }

void QVorqDeclarativeVideoOutput::focusCh(bool has_focus) {
    if (m_path_key.empty())
        return;
    tovu::errlog("focusCh").fmt_verbose("have: %1%", has_focus);
    tovu_abi::refc_obj<tovu_abi::input_event_ifc> in = input();
    if (in && in->version() >= 2)
        in->focus(has_focus);
}

void QVorqDeclarativeVideoOutput::visibleCh(bool v) {
    if (m_path_key.empty())
        return;
    tovu_abi::refc_obj<tovu_abi::input_event_ifc> in = input();
    if (!in || in->version() < 2)
        return;
    QQuickWindow* w = window();
    const bool shown = w && isVisible() && w->visibility() != QWindow::Hidden &&
                       w->visibility() != QWindow::Minimized;
    in->visible(shown && v);
}

void QVorqDeclarativeVideoOutput::visibleCh() { visibleCh(true); }

void QVorqDeclarativeVideoOutput::updateinput() {
    if (m_path_key.empty() || !m_complete || !window() || !input())
        return;
    visibleCh(true);
    focusCh(hasActiveFocus());
}

void QVorqDeclarativeVideoOutput::key(uint32_t k, uint32_t flags) {
    if (tovu_abi::refc_obj<tovu_abi::input_event_ifc> in = input())
        in->key(k, flags);
}

void QVorqDeclarativeVideoOutput::qt_keyEvent(KeyEventType type, uint key, uint mods, QString txt) {
    tovu_abi::refc_obj<tovu_abi::input_event_ifc> in = input();
    if (in && in->version() >= 3)
        in->qt_key(int32_t(type), int32_t(key), mods, first_code_point(txt), -1, -1);
}

void QVorqDeclarativeVideoOutput::qt_mouseEvent(MouseEventType type, int x, int y, int buttons_delta) {
    if (type == Pressed && !hasActiveFocus()) {
        g_video_log.fmt_verbose("forcing active focus");
        forceActiveFocus(Qt::MouseFocusReason);
    }
    switch (type) {
    case Pressed:
    case Released:
    case DoubleClicked:
    case PositionChanged:
    case Wheel:
    case IoctlWhiteBoardClearFlags:
    case IoctlWhiteBoardDrawFreeHand:
    case IoctlWhiteBoardErase:
    case IoctlWhiteBoardStamp:
        break;
    default:
        return;
    }
    tovu_abi::refc_obj<tovu_abi::input_event_ifc> in = input();
    if (in && in->version() >= 3)
        in->mouse_event(int32_t(type), tovu_abi::Point{x, y}, uint32_t(buttons_delta));
}

void QVorqDeclarativeVideoOutput::keyEventIoctl(KeyEventType type) {
    tovu_abi::refc_obj<tovu_abi::input_event_ifc> in = input();
    if (in && in->version() >= 4)
        in->key_ioctl(int32_t(type));
}

void QVorqDeclarativeVideoOutput::keyEventSeq(QVariant data) {
    tovu_abi::refc_obj<tovu_abi::input_event_ifc> in = input();
    if (!in)
        return;
    // A page's list literal comes as a script value, which the conversion
    // does not take: its variant form does.
    if (data.userType() == qMetaTypeId<QJSValue>())
        data = data.value<QJSValue>().toVariant();
    vorqjson::element e;
    try {
        e = QtUtils::toJsonElement(data);
    } catch (...) {
        return;
    }
    const vorqjson::array_type* entries = e.c_array();
    if (!entries)
        return;
    // The clear command is gated like every key command: an older
    // interface has no slot for it.
    if (in->version() >= 4)
        in->key_ioctl(IoctlKeySeqClear);
    for (const vorqjson::element& entry : *entries) {
        std::map<std::string, long long> fields;
        if (!vorqjson::simplify(&entry, fields))
            continue;
        const long long k = fields.count("key") ? fields["key"] : 0;
        if (k == 0)
            continue;
        const bool down = fields.count("down") && fields["down"] == 1;
        const uint32_t flags = fields.count("method") && fields["method"] != 0 ? 2 : down ? 1 : 0;
        in->key(uint32_t(k), flags);
    }
}

void QVorqDeclarativeVideoOutput::mouseEvent(int mouseX, int mouseY, int flags) {
    if (tovu_abi::refc_obj<tovu_abi::input_event_ifc> in = input())
        in->mouse(tovu_abi::Point{mouseX, mouseY}, uint32_t(flags));
}

void QVorqDeclarativeVideoOutput::keyEvent(uint k, bool down) { key(k, down ? 1 : 0); }

void QVorqDeclarativeVideoOutput::textEvent(QString s) {
    tovu_abi::refc_obj<tovu_abi::input_event_ifc> in = input();
    if (!in)
        return;
    for (uint32_t c : code_points(s)) in->key(c, 3);
}

void QVorqDeclarativeVideoOutput::keyEvent(QString text, Qt::KeyboardModifiers modifiers) {
    tovu_abi::refc_obj<tovu_abi::input_event_ifc> in = input();
    if (!in)
        return;
    static const struct {
        Qt::KeyboardModifier flag;
        uint32_t key;
    } table[] = {{Qt::MetaModifier, 0xFFEC}, {Qt::ControlModifier, 0xFFE4}, {Qt::ShiftModifier, 0xFFE2},
                 {Qt::AltModifier, 0xFFEA}};
    for (const auto& row : table)
        if (modifiers & row.flag)
            in->key(row.key, 1);
    if (!text.isEmpty()) {
        const QChar c = text.at(0).toLower();
        const uint32_t k = c.unicode() <= 255 ? c.unicode() : 0;
        in->key(k, 1);
        in->key(k, 0);
    }
    for (int i = 3; i >= 0; --i)
        if (modifiers & table[i].flag)
            in->key(table[i].key, 0);
}

void QVorqDeclarativeVideoOutput::updateCursor(QQuickItem* itm) {
    if (!itm)
        return;
    if (!m_cursor) {
        itm->setCursor(Qt::ArrowCursor);
        return;
    }
    const mouse_ref& c = *m_cursor.get();
    const image_ref::column& col = c.columns()[0];
    uint32_t crc = 0;
    tovu::update_crc_32(crc, reinterpret_cast<const char*>(col.pixels), col.stride * c.height());
    const int32_t rect[4] = {col.rect.x, col.rect.y, col.rect.width, col.rect.height};
    tovu::update_crc_32(crc, reinterpret_cast<const char*>(rect), sizeof rect);
    const tovu_abi::Point hot = c.hotspot();
    const int32_t hotspot[2] = {hot.x, hot.y};
    tovu::update_crc_32(crc, reinterpret_cast<const char*>(hotspot), sizeof hotspot);
    const double scale[2] = {m_scale_x > 0 ? m_scale_x : 1, m_scale_y > 0 ? m_scale_y : 1};
    tovu::update_crc_32(crc, reinterpret_cast<const char*>(scale), sizeof scale);
    auto found = m_cursor_cache.find(crc);
    if (found != m_cursor_cache.end()) {
        itm->setCursor(found->second);
        return;
    }
    const QImage image(col.pixels, c.width(), c.height(), col.stride, QImage::Format_ARGB32_Premultiplied);
    const QImage scaled = image.scaled(int(std::ceil(c.width() / scale[0])), int(std::ceil(c.height() / scale[1])),
                                       Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const QCursor cursor(QPixmap::fromImage(scaled), int(std::ceil(hot.x / scale[0])),
                         int(std::ceil(hot.y / scale[1])));
    m_cursor_cache.emplace(crc, cursor);
    itm->setCursor(cursor);
}
