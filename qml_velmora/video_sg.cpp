// The remote screen in the scene graph: one textured rectangle per tile of
// the frame under one rectangular clip; a tile's texture is uploaded on the
// render thread straight from the frame when its column was presented.
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QSGClipNode>
#include <QSGGeometry>
#include <QSGGeometryNode>
#include <QSGMaterial>
#include <QSGMaterialShader>

#include "QtUtils/queued_handoff.h"
#include "tovu-rpt/log.h"
#include "qml_velmora/video_output.h"

namespace {

const tovu::errlog g_video_log("video");

class QVorqSGVideoMaterial_RGB;

// The renderer makes one shader per material type and shares it among the tiles. Its members may
// therefore hold just uniform locations; whatever differs per tile lives in the material.
class QVorqSGVideoMaterialShader_RGB : public QSGMaterialShader {
public:
    // The order ties the names to the attributes of TexturedPoint2D: position first, texture
    // coordinate second. The null pointer ends the list.
    char const* const* attributeNames() const override {
        static const char* const names[] = {"qt_VertexPosition", "qt_VertexTexCoord", nullptr};
        return names;
    }
    void updateState(const RenderState& state, QSGMaterial* material, QSGMaterial* old) override;

protected:
    // Runs once the program is linked. Locations stay fixed from then on, so updateState need not
    // look them up for each tile.
    void initialize() override {
        m_matrix = program()->uniformLocation("qt_Matrix");
        m_texture = program()->uniformLocation("rgbTexture");
    }
    const char* vertexShader() const override {
        // Static, so the text is put together once and the pointer returned below stays valid
        // after the call.
        static const QByteArray text = [] {
            const char* const lines[] = {"uniform highp mat4 qt_Matrix;",
                                         "attribute highp vec4 qt_VertexPosition;",
                                         "attribute highp vec2 qt_VertexTexCoord;",
                                         "varying highp vec2 qt_TexCoord;",
                                         "void main() {",
                                         "    qt_TexCoord = qt_VertexTexCoord;",
                                         "    gl_Position = qt_Matrix * qt_VertexPosition;"};
            // Each line is padded to 51 characters before its newline: the first, 29 characters
            // long, gets 22 spaces. A line longer than 51 would be kept whole, as leftJustified
            // does not cut by default.
            QByteArray out;
            for (const char* line : lines) out += QByteArray(line).leftJustified(51, ' ') + "\n";
            return out + "}";
        }();
        return text.constData();
    }
    // Pixels go up as RGBA bytes although they are stored blue first: the
    // shader swaps them back and draws every pixel opaque.
    const char* fragmentShader() const override {
        // A pure blue pixel is stored as 255, 0, 0, so the texture reads it as red 1; taking .bgr
        // gives 0, 0, 1, which is blue again. The fixed alpha of 1.0 fits the material's
        // switched-off blending.
        return "uniform sampler2D rgbTexture;varying highp vec2 qt_TexCoord;void main(){    gl_FragColor =  "
               "vec4(texture2D(rgbTexture, qt_TexCoord).bgr, 1.0);}";
    }

private:
    int m_matrix = -1;
    int m_texture = -1;
};

// Owns one tile's GL texture and, between sync and rendering, a reference to the image the tile is
// to be loaded from. wait_for starts that wait and the shader's updateState ends it.
class QVorqSGVideoMaterial_RGB : public QSGMaterial {
public:
    explicit QVorqSGVideoMaterial_RGB(uint64_t index) : m_index(index) {}
    ~QVorqSGVideoMaterial_RGB() override {
        // Deleting a texture needs a current GL context; without one the call is left out.
        QOpenGLContext* gl = QOpenGLContext::currentContext();
        if (m_valid && gl)
            gl->functions()->glDeleteTextures(1, &m_name);
    }
    // The renderer tells material types apart by this address, so the one static object must serve
    // every instance.
    QSGMaterialType* type() const override {
        static QSGMaterialType t;
        return &t;
    }
    QSGMaterialShader* createShader() const override { return new QVorqSGVideoMaterialShader_RGB; }
    // Zero would let the renderer treat two tiles as having the same material and draw them
    // together. Different textures therefore differ by name, and a material without a texture yet
    // never compares equal.
    int compare(const QSGMaterial* other) const override {
        const QVorqSGVideoMaterial_RGB* o = static_cast<const QVorqSGVideoMaterial_RGB*>(other);
        if (m_valid && o->m_valid)
            return int(m_name) - int(o->m_name);
        return m_valid ? 1 : -1;
    }

    // Waits to upload that tile of image.
    void wait_for(const tovu::refc_obj<image_ref>& image) {
        // m_waiting points into the image's own tile list, so the reference must be held as long
        // as the pointer is set. A second call before rendering replaces the first, and just the
        // newer image is uploaded.
        m_image = image;
        m_waiting = &image.get()->tiles()[size_t(m_index)];
    }

    tovu::refc_obj<image_ref> m_image;
    // Null means there is nothing to upload and the existing texture is drawn as it is.
    const image_ref::tile* m_waiting = nullptr;
    uint64_t m_index;
    // No tile has a size of -1, so the first upload finds a difference and creates the texture.
    int32_t m_tex_w = -1, m_tex_h = -1;
    GLuint m_name = 0;
    bool m_valid = false;
};

void QVorqSGVideoMaterialShader_RGB::updateState(const RenderState& state, QSGMaterial* material, QSGMaterial*) {
    QVorqSGVideoMaterial_RGB* m = static_cast<QVorqSGVideoMaterial_RGB*>(material);
    // Texture unit 0, the same unit that both branches below make active.
    program()->setUniformValue(m_texture, 0);
    QOpenGLFunctions* gl = QOpenGLContext::currentContext()->functions();
    if (const image_ref::tile* t = m->m_waiting) {
        // A changed size gets a new texture name, for example when a tile goes from 256 by 256 to
        // 256 by 100. With an equal size the name is kept and its pixels are replaced.
        if (m->m_tex_w != t->rect.width || m->m_tex_h != t->rect.height) {
            if (m->m_valid)
                gl->glDeleteTextures(1, &m->m_name);
            gl->glGenTextures(1, &m->m_name);
            m->m_valid = true;
            m->m_tex_w = t->rect.width;
            m->m_tex_h = t->rect.height;
        }
        gl->glActiveTexture(GL_TEXTURE0);
        // The upload and the parameters below act on whichever texture is bound, so this must come
        // first.
        gl->glBindTexture(GL_TEXTURE_2D, m->m_name);
        // The tile's rows are contiguous: it goes up as it stands, while the
        // plug-in may already draw its next picture there.
        {
            QtUtils::unordered_reads tear_allowed;
            // Four bytes a pixel make every row a multiple of 4 bytes, which agrees with GL's
            // default unpack alignment, so no row padding is assumed.
            gl->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, t->rect.width, t->rect.height, 0, GL_RGBA,
                             GL_UNSIGNED_BYTE, t->pixels);
        }
        ++video_frames::g_tile_uploads;
        // GL's default minification filter expects mipmaps, and a texture without them would
        // sample as black; this one has none.
        gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        // Clamping stops the linear filter from mixing in pixels of the tile's opposite edge,
        // which would show as lines between tiles.
        gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        // The pointer goes together with the reference, since it points into the image that reset
        // may free. From here on the texture alone holds the picture.
        m->m_waiting = nullptr;
        m->m_image.reset();
    } else {
        gl->glActiveTexture(GL_TEXTURE0);
        gl->glBindTexture(GL_TEXTURE_2D, m->m_name);
    }
    // The program keeps its last matrix, so it is set again just when the renderer says it
    // changed.
    if (state.isMatrixDirty())
        program()->setUniformValue(m_matrix, state.combinedMatrix());
}

class QVorqSGVideoNode_RGB : public QSGGeometryNode {
public:
    // Where the tile lies is kept as fractions of the image, so later layouts need no image. A
    // tile at x 512, 256 wide, in an image of 1024 has m_nx 0.5 and m_nw 0.25.
    QVorqSGVideoNode_RGB(const image_ref& image, const image_ref::tile& t)
        : m_geometry(QSGGeometry::defaultAttributes_TexturedPoint2D(), 4, 0, GL_UNSIGNED_SHORT),
          m_nx(double(t.rect.x) / image.width()),
          m_ny(double(t.rect.y) / image.height()),
          m_nw(double(t.rect.width) / image.width()),
          m_nh(double(t.rect.height) / image.height()),
          m_bit(t.bit) {
        // The geometry is a member and OwnsGeometry stays unset, so the node does not try to
        // delete it.
        setGeometry(&m_geometry);
        QVorqSGVideoMaterial_RGB* material = new QVorqSGVideoMaterial_RGB(t.index);
        material->setFlag(QSGMaterial::Blending, false);
        setMaterial(material);
        // The material, and with it the texture, is deleted along with the node.
        setFlag(OwnsMaterial, true);
        // Fresh vertex memory has no defined content; a rectangle of zero size draws nothing until
        // the layout places the tile.
        place(video_layout::tile_place{0, 0, 0, 0});
    }
    // The corners run in triangle strip order, QSGGeometry's default drawing mode. Texture
    // coordinates span 0 to 1 because each tile has a texture to itself, and without markDirty the
    // renderer would keep the old vertices.
    void place(const video_layout::tile_place& p) {
        QSGGeometry::TexturedPoint2D* v = m_geometry.vertexDataAsTexturedPoint2D();
        v[0].set(p.x0, p.y0, 0, 0);
        v[1].set(p.x0, p.y1, 0, 1);
        v[2].set(p.x1, p.y0, 1, 0);
        v[3].set(p.x1, p.y1, 1, 1);
        markDirty(DirtyGeometry);
    }
    QVorqSGVideoMaterial_RGB* tile_material() { return static_cast<QVorqSGVideoMaterial_RGB*>(material()); }

    QSGGeometry m_geometry;
    double m_nx, m_ny, m_nw, m_nh;
    image_ref::mask_t m_bit;
};

class QVorqSGVideoNode : public QSGClipNode {
public:
    // The image size is remembered for place_tile. A clip declared rectangular can be done with
    // the GL scissor test instead of the stencil buffer.
    QVorqSGVideoNode(double w, double h) : m_w(w), m_h(h) { setIsRectangular(true); }
    double m_w, m_h;
};

}  // namespace

// Qt calls this on the render thread while the GUI thread is blocked, which is why the item's
// members are read and cleared here without a lock. The steps depend on their order: reset, build,
// place, then hand out the uploads.
QSGNode* QVorqDeclarativeVideoOutput::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
    QVorqSGVideoNode* node = static_cast<QVorqSGVideoNode*>(old);
    image_ref::mask_t mask = m_pending;
    m_pending = 0;
    // Once per presentation, however many syncs run before the swap.
    if (m_presented && !m_presented_called) {
        // Set before the call, so a plug-in that throws is not asked again at the next sync.
        m_presented_called = true;
        try {
            // A reference of its own keeps the object alive during the call, even if the member is
            // replaced meanwhile.
            tovu_abi::refc_obj<tovu_abi::image_frame_presented> p = m_presented;
            p->rendering_started();
        } catch (...) {
            // The plug-in's trouble; the picture goes on.
        }
    }
    if (m_frame_changed) {
        g_video_log.fmt_verbose("reset node");
        m_frame_changed = false;
        m_geometry_dirty = true;
        // New nodes have no textures, so all tiles must be uploaded whatever columns were
        // presented.
        mask = ~image_ref::mask_t(0);
        // Deleting the clip node also deletes its children, their materials and their textures.
        delete node;
        node = nullptr;
    }
    if (mask != 0 && !node && m_image) {
        const image_ref& image = *m_image.get();
        node = new QVorqSGVideoNode(image.width(), image.height());
        for (const image_ref::tile& t : image.tiles()) node->appendChildNode(new QVorqSGVideoNode_RGB(image, t));
        node->markDirty(QSGNode::DirtyForceUpdate);
        m_geometry_dirty = true;
    }
    if (m_geometry_dirty) {
        g_video_log.fmt_verbose("updating geometry");
        // May be cleared even when there is no node yet: building one sets the flag again.
        m_geometry_dirty = false;
        if (!node)
            return nullptr;
        node->setClipRect(video_layout::clip_rect(m_client, m_viewport));
        // This function alone adds children to the clip node, and they are all tile nodes, so the
        // cast holds.
        for (QSGNode* c = node->firstChild(); c; c = c->nextSibling()) {
            QVorqSGVideoNode_RGB* t = static_cast<QVorqSGVideoNode_RGB*>(c);
            t->place(video_layout::place_tile(m_focus, m_viewport, m_content_scroll, node->m_w, node->m_h, t->m_nx,
                                              t->m_ny, t->m_nw, t->m_nh));
        }
        node->markDirty(QSGNode::DirtyGeometry);
    }
    if (mask != 0 && node && m_image) {
        for (QSGNode* c = node->firstChild(); c; c = c->nextSibling()) {
            // A tile takes part if its column's bit is in the mask: with the mask 0b100, tiles of
            // the other columns keep their textures. No pixel moves here; the upload waits for
            // updateState.
            QVorqSGVideoNode_RGB* t = static_cast<QVorqSGVideoNode_RGB*>(c);
            if (!(t->m_bit & mask))
                continue;
            t->tile_material()->wait_for(m_image);
            t->markDirty(QSGNode::DirtyMaterial);
        }
    }
    return node;
}
