// The remote-screen item, QML type "VorqVideoOutput": shows the frame under
// its path through the scene graph (one texture per tile), laid out by one
// of seven fill modes with scroll bars and a focus rectangle, and sends the
// user's keys and mouse back through the path's input.
#pragma once

#include <QCursor>
#include <QPoint>
#include <QQuickItem>
#include <QRect>
#include <QSize>
#include <QVariant>
#include <map>
#include <string>

#include "qml_velmora/video_frames.h"

namespace video_layout {

// What the layout reads of the item.
struct input {
    // Frame and item use different units: the item's place is in scene coordinates as doubles,
    // while focus counts whole frame pixels. fill_mode is the numeric value of the item's
    // FillMode, and the default 1 is FillModeFit, the mode a new item also starts with.
    double x = 0, y = 0, width = 0, height = 0;
    int fill_mode = 1;
    QRect focus;             // frame pixels; null without a frame
    QSize scroll_sizes{10, 10};
};

// Passed back by value, so compute touches no item. The defaults describe a picture at scale 1
// without scroll bars, with Qt's invalid size for client and a null rectangle for viewport.
struct result {
    double scale_x = 1, scale_y = 1;
    bool scroll_vertical = false, scroll_horizontal = false;
    QSize client;
    QRect viewport;
    // The input carries no scroll offset, so the layout cannot correct one itself; this flag is
    // how it reports back about the offset.
    bool content_scroll_reset = false;
};

// The picture's place in the item for a fill mode.
result compute(const input& in);

// One tile's four vertices (x0, y0), (x0, y1), (x1, y0), (x1, y1) in item
// coordinates and the clip rectangle, from the layout and the tile's
// rectangle normalised by the image size.
struct tile_place {
    // Floats, because the scene graph's textured vertices take floats; the values that go into
    // place_tile are doubles.
    float x0, y0, x1, y1;
};
// nx, ny, nw and nh are fractions of the image: in an image 1024 pixels wide, a tile at x 256 with
// width 256 has nx 0.25 and nw 0.25. The image size must not be zero, since those fractions come
// from dividing by it.
tile_place place_tile(const QRect& focus, const QRect& viewport, const QPoint& scroll, double image_w,
                      double image_h, double nx, double ny, double nw, double nh);
// Takes no tile and no scroll offset: one clip serves the whole picture, and scrolling moves the
// tiles beneath it.
QRectF clip_rect(const QSize& client, const QRect& viewport);

}  // namespace video_layout

// The item's members are also its mailbox to the scene graph. Presented columns gather in
// m_pending, and m_frame_changed and m_geometry_dirty ask for a rebuild or a new placement;
// updatePaintNode in video_sg.cpp reads these and clears them again.
class QVorqDeclarativeVideoOutput : public QQuickItem {
    Q_OBJECT
    Q_PROPERTY(QString path READ path WRITE setPath NOTIFY pathChanged)
    Q_PROPERTY(FillMode fillMode READ fillMode WRITE setFillMode NOTIFY fillModeChanged)
    Q_PROPERTY(QRect focusRect READ focusRect WRITE writeFocusRect NOTIFY focusRectChanged)
    Q_PROPERTY(QSize contentSize READ contentSize NOTIFY contentSizeChanged)
    Q_PROPERTY(bool scrollVertical READ scrollVertical NOTIFY scrollChanged)
    Q_PROPERTY(bool scrollHorizontal READ scrollHorizontal NOTIFY scrollChanged)
    Q_PROPERTY(QRect viewPortRect READ viewPortRect NOTIFY viewPortRectChanged)
    Q_PROPERTY(QPoint contentScroll READ contentScroll WRITE setContentScroll NOTIFY contentScrollChanged)
    Q_PROPERTY(QSize clientSize READ clientSize NOTIFY clientSizeChanged)
    Q_PROPERTY(QSize scrollSizes READ scrollSizes WRITE setScrollSizes)
    Q_PROPERTY(bool cropSelectionRunning READ cropSelectionRunning NOTIFY cropSelectionRunningChanged)
    Q_PROPERTY(bool opaqueLast READ opaqueLast WRITE setOpaqueLast NOTIFY opaqueLastChanged)

public:
    // The layout receives these as plain integers and QML sees them through Q_ENUM, so a changed
    // number has to change in both places.
    enum FillMode {
        FillModeNone = 0,
        FillModeFit = 1,
        FillModeFitVertical = 2,
        FillModeFitHorizontal = 3,
        FillModeStretch = 4,
        FillModeOneOnOne = 5,
        FillModeOneOnTwo = 6,
    };
    Q_ENUM(FillMode)
    enum MouseEventType {
        // The numbers do not overlap those of KeyEventType: 2 to 5, 31 and 1200 to 1204 here,
        // against 6, 7 and 1300 to 1307 there.
        Pressed = 2,
        Released = 3,
        DoubleClicked = 4,
        PositionChanged = 5,
        Wheel = 31,
        IoctlReleaseMouseButtonEQZero = 1200,
        IoctlWhiteBoardClearFlags = 1201,
        IoctlWhiteBoardDrawFreeHand = 1202,
        IoctlWhiteBoardErase = 1203,
        IoctlWhiteBoardStamp = 1204,
    };
    Q_ENUM(MouseEventType)
    enum KeyEventType {
        KeyDown = 6,
        KeyUp = 7,
        IoctlKeySeqCAD = 1300,
        IoctlKeySeqWinLock = 1301,
        IoctlKeySeqWinR = 1302,
        // The values jump from 1302 to 1305, so they are written out; leaving them to count on
        // would shift the last three.
        IoctlKeySeqRecordStart = 1305,
        IoctlKeySeqRecordStop = 1306,
        IoctlKeySeqClear = 1307,
    };
    Q_ENUM(KeyEventType)

    explicit QVorqDeclarativeVideoOutput(QQuickItem* parent = nullptr);
    ~QVorqDeclarativeVideoOutput() override;

    QString path() const { return m_path; }
    void setPath(const QString& p);
    FillMode fillMode() const { return m_fill_mode; }
    void setFillMode(FillMode m);
    QRect focusRect() const { return m_focus; }
    void writeFocusRect(const QRect& r);
    QSize contentSize() const { return m_content_size; }
    bool scrollVertical() const { return m_scroll_vertical; }
    bool scrollHorizontal() const { return m_scroll_horizontal; }
    QRect viewPortRect() const { return m_viewport; }
    QPoint contentScroll() const { return m_content_scroll; }
    void setContentScroll(const QPoint& p);
    QSize clientSize() const { return m_client; }
    QSize scrollSizes() const { return m_scroll_sizes; }
    // Stores the sizes and nothing more: the geometry is not marked dirty here, and as the
    // property has no NOTIFY signal, bindings to scrollSizes do not follow a change.
    void setScrollSizes(const QSize& s) { m_scroll_sizes = s; }
    bool cropSelectionRunning() const { return m_selection; }
    bool opaqueLast() const { return m_opaque_last; }
    void setOpaqueLast(bool b);

    Q_INVOKABLE void startRegionSelect();
    Q_INVOKABLE void stopRegionSelect();
    // Lets QML raise the signal itself. The two corners go out as given, neither sorted nor mapped
    // to frame pixels.
    Q_INVOKABLE void emitRegionSelected(QPoint tl, QPoint br) { emit regionSelected(tl, br); }
    Q_INVOKABLE QPoint mapPointToSource(QPoint point);
    Q_INVOKABLE void deleteFrame();

    Q_INVOKABLE void keyEventSeq(QVariant data);
    Q_INVOKABLE void keyEventIoctl(KeyEventType type);
    Q_INVOKABLE void qt_keyEvent(KeyEventType type, uint key, uint mods, QString txt);
    Q_INVOKABLE void qt_mouseEvent(MouseEventType type, int x, int y, int buttons_delta);
    Q_INVOKABLE void mouseEvent(int mouseX, int mouseY, int flags);
    Q_INVOKABLE void textEvent(QString s);
    // The overloads both take two arguments, so QML picks by type: a number with a boolean comes
    // here, a string with modifiers goes to the other.
    Q_INVOKABLE void keyEvent(uint key, bool down);
    Q_INVOKABLE void keyEvent(QString text, Qt::KeyboardModifiers modifiers);
    Q_INVOKABLE void updateCursor(QQuickItem* itm);

    // How many QCursors the item has built (one per cursor image and scale).
    size_t cursors_built() const { return m_cursor_cache.size(); }

signals:
    void fillModeChanged(FillMode);
    void pathChanged();
    void cursorMouseChanged();
    void focusRectChanged();
    void contentSizeChanged();
    void scrollChanged();
    void clientSizeChanged();
    void viewPortRectChanged();
    void contentScrollChanged();
    void regionSelected(QPoint pt1, QPoint pt2);
    void cropSelectionRunningChanged();
    void opaqueLastChanged();

private slots:
    void focusCh_(bool has_focus);
    void focusCh(bool has_focus);
    void visibleCh(bool visible);
    void visibleCh();
    void _q_updateGeometry(bool dirty);
    int scr_size(bool horiz) { return horiz ? m_scroll_sizes.width() : m_scroll_sizes.height(); }
    // The presented changes: their columns join the pending mask.
    void present(image_ref::mask_t ch, tovu_abi::Rect r, tovu_abi::refc_obj<tovu_abi::image_frame_presented>& pr);

protected slots:
    bool event(QEvent* event) override;

protected:
    void itemChange(ItemChange change, const ItemChangeData& value) override;
    void componentComplete() override;
    void mousePressEvent(QMouseEvent* e) override;
    void geometryChanged(const QRectF& newGeometry, const QRectF& oldGeometry) override;
    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData*) override;

private:
    void windowChanged_(QQuickWindow* window);
    void updateinput();
    tovu_abi::refc_obj<tovu_abi::input_event_ifc> input() const;
    void key(uint32_t key, uint32_t flags);
    void register_path();

    tovu::object_counter<&velmora_qml::g_qml_video_count> m_counter;
    QString m_path;
    std::string m_path_key;
    FillMode m_fill_mode = FillModeFit;
    QRect m_focus;
    // Qt's invalid size, which keeps "nothing known yet" apart from a real size of 0 by 0.
    QSize m_content_size{-1, -1};
    QSize m_client{-1, -1};
    QRect m_viewport;
    double m_scale_x = 0, m_scale_y = 0;
    bool m_scroll_vertical = false, m_scroll_horizontal = false;
    QPoint m_content_scroll;
    double m_last_geometry[4] = {0, 0, 0, 0};
    QSize m_scroll_sizes{10, 10};
    // A counted reference. Each tile waiting for upload takes its own, so replacing the image here
    // does not pull the pixels away from a pending upload.
    tovu::refc_obj<image_ref> m_image;
    // One bit per column, added until the next sync: columns 0b01 and 0b10 presented before one
    // sync are both uploaded from the mask 0b11. updatePaintNode takes the mask and sets it to
    // zero.
    image_ref::mask_t m_pending = 0;
    tovu_abi::refc_obj<tovu_abi::image_frame_presented> m_presented;
    // Belongs to m_presented: a new presentation needs this false again, or updatePaintNode would
    // never call rendering_started on it.
    bool m_presented_called = false;
    tovu::refc_obj<mouse_ref> m_cursor;
    // The map's size is what cursors_built reports, so dropping entries lowers that number too.
    std::map<uint32_t, QCursor> m_cursor_cache;
    // Starts true so that the first sync takes the full path: drop any node, build one per tile
    // and upload them all.
    bool m_frame_changed = true;
    // Set for changes of place or scroll; the tiles are then moved without uploading a pixel.
    bool m_geometry_dirty = true;
    bool m_selection = false;
    bool m_opaque_last = true;
    bool m_complete = false;
    bool m_in_layout = false;
};
