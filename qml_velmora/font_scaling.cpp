/*
 * Replaces the type through which QML reads and writes fonts with one that scales point sizes by
 * the application's multiplier. install_font_scaling registers a provider that answers for QFont
 * alone; the engine then treats its font storage as a ScaledFontValueType and calls the accessors
 * on it. Setting a point size multiplies and reading one divides, so the scale stays hidden from
 * the page. The other properties go straight to the QFont.
 */
#include "qml_velmora/font_scaling.h"

#include <QFont>
#include <QFontInfo>
#include <QQmlComponent>
#include <QQmlEngine>
#include <private/qqmlglobal_p.h>

#include "qml_velmora/application.h"

// Declared by hand because Qt's public headers do not offer it; the signature has to match the Qt
// Gui library that is linked.
Q_GUI_EXPORT int qt_defaultDpi();

namespace {

// A multiplier of zero or less counts as 1, which also keeps the divisions below away from zero.
// It is read at each call, so a stored size reads back right only under the multiplier it was set
// with: 12 set at 1.5 is stored as 18, and would read as 9 at 2.
double multiplier() { return QMLApplication::fontSizeMultiply > 0 ? QMLApplication::fontSizeMultiply : 1.0; }

// The engine's own font type, but for the point size. Its layout is the
// font alone: the engine keeps a QFont where this type's data is.
class ScaledFontValueType {
    // Must stay the sole data member, and the class must stay without virtual functions, or its
    // layout no longer equals a QFont's; the static_assert below checks the size.
    QFont v;
    Q_GADGET

    Q_PROPERTY(QString family READ family WRITE setFamily FINAL)
    Q_PROPERTY(QString styleName READ styleName WRITE setStyleName FINAL)
    Q_PROPERTY(bool bold READ bold WRITE setBold FINAL)
    Q_PROPERTY(int weight READ weight WRITE setWeight FINAL)
    Q_PROPERTY(bool italic READ italic WRITE setItalic FINAL)
    Q_PROPERTY(bool underline READ underline WRITE setUnderline FINAL)
    Q_PROPERTY(bool overline READ overline WRITE setOverline FINAL)
    Q_PROPERTY(bool strikeout READ strikeout WRITE setStrikeout FINAL)
    Q_PROPERTY(qreal pointSize READ pointSize WRITE setPointSize FINAL)
    Q_PROPERTY(int pixelSize READ pixelSize WRITE setPixelSize FINAL)
    Q_PROPERTY(int capitalization READ capitalization WRITE setCapitalization FINAL)
    Q_PROPERTY(qreal letterSpacing READ letterSpacing WRITE setLetterSpacing FINAL)
    Q_PROPERTY(qreal wordSpacing READ wordSpacing WRITE setWordSpacing FINAL)
    Q_PROPERTY(int hintingPreference READ hintingPreference WRITE setHintingPreference FINAL)
    Q_PROPERTY(bool kerning READ kerning WRITE setKerning FINAL)
    Q_PROPERTY(bool preferShaping READ preferShaping WRITE setPreferShaping FINAL)

public:
    Q_INVOKABLE QString toString() const { return QString("QFont(%1)").arg(v.toString()); }

    QString family() const { return v.family(); }
    void setFamily(const QString& f) { v.setFamily(f); }
    QString styleName() const { return v.styleName(); }
    void setStyleName(const QString& s) { v.setStyleName(s); }
    bool bold() const { return v.bold(); }
    void setBold(bool b) { v.setBold(b); }
    int weight() const { return v.weight(); }
    void setWeight(int w) { v.setWeight(w); }
    bool italic() const { return v.italic(); }
    void setItalic(bool b) { v.setItalic(b); }
    bool underline() const { return v.underline(); }
    void setUnderline(bool b) { v.setUnderline(b); }
    bool overline() const { return v.overline(); }
    void setOverline(bool b) { v.setOverline(b); }
    bool strikeout() const { return v.strikeOut(); }
    void setStrikeout(bool b) { v.setStrikeOut(b); }

    qreal pointSize() const {
        // Qt reports -1 when the font was given in pixels. The size is then converted without the
        // multiplier: 16 pixels at 96 dpi read as 12 points.
        if (v.pointSizeF() == -1) return v.pixelSize() * qreal(72) / qreal(qt_defaultDpi());
        return v.pointSizeF() / multiplier();
    }
    void setPointSize(qreal size) {
        // A pixel size, once set, wins, as in the engine's own type.
        if ((v.resolve() & QFont::SizeResolved) && v.pixelSize() != -1) return;
        const qreal scaled = size * multiplier();
        // A negative size is ignored and the font keeps the one it had.
        if (scaled >= 0) v.setPointSizeF(scaled);
    }
    int pixelSize() const {
        if (v.pixelSize() != -1) return v.pixelSize();
        // Made from a point size: the size the page set.
        QFont asked(v);
        // Works on a copy with the multiplier taken out, so the stored font is untouched.
        // QFontInfo then gives the pixel size the font system settles on.
        asked.setPointSizeF(v.pointSizeF() / multiplier());
        return QFontInfo(asked).pixelSize();
    }
    void setPixelSize(int size) {
        // Zero and negative sizes are dropped, leaving the earlier size in force.
        if (size > 0) v.setPixelSize(size);
    }

    int capitalization() const { return int(v.capitalization()); }
    void setCapitalization(int c) { v.setCapitalization(QFont::Capitalization(c)); }
    qreal letterSpacing() const { return v.letterSpacing(); }
    // The spacing is absolute, not a percentage, and is not multiplied along with the point size.
    void setLetterSpacing(qreal s) { v.setLetterSpacing(QFont::AbsoluteSpacing, s); }
    qreal wordSpacing() const { return v.wordSpacing(); }
    void setWordSpacing(qreal s) { v.setWordSpacing(s); }
    int hintingPreference() const { return int(v.hintingPreference()); }
    void setHintingPreference(int h) { v.setHintingPreference(QFont::HintingPreference(h)); }
    bool kerning() const { return v.kerning(); }
    void setKerning(bool b) { v.setKerning(b); }
    bool preferShaping() const { return !(v.styleStrategy() & QFont::PreferNoShaping); }
    void setPreferShaping(bool b) {
        // The property is the reverse of Qt's flag, so true clears PreferNoShaping. The other
        // strategy bits are carried over in both cases.
        v.setStyleStrategy(b ? QFont::StyleStrategy(v.styleStrategy() & ~QFont::PreferNoShaping)
                             : QFont::StyleStrategy(v.styleStrategy() | QFont::PreferNoShaping));
    }
};

class FontProvider : public QQmlValueTypeProvider {
    const QMetaObject* getMetaObjectForMetaType(int type) override {
        // Null for other types lets the engine go on to the next provider in its chain.
        return type == QMetaType::QFont ? &ScaledFontValueType::staticMetaObject : nullptr;
    }
};

}  // namespace

namespace velmora_qml {

void install_font_scaling(QQmlEngine* engine) {
    // A function-local static runs the lambda once per process, even with concurrent callers;
    // later calls do nothing, whatever engine they pass.
    static const bool installed = [engine] {
        static_assert(sizeof(ScaledFontValueType) == sizeof(QFont), "the font alone");
        // The engine's providers are set up when QtQuick is first imported;
        // ours goes in front of them, before any page has used a font.
        QQmlComponent quick(engine);
        // Compiling this small page is what performs the import; the object it creates has no
        // further use and is deleted at once.
        quick.setData("import QtQuick 2.15\nQtObject {}\n", QUrl());
        delete quick.create();
        // Never freed: the engine keeps asking it until the process ends.
        QQml_addValueTypeProvider(new FontProvider);
        return true;
    }();
    (void)installed;
}

}  // namespace velmora_qml

#include "font_scaling.moc"
