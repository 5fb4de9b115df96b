#include "qml_velmora/translations.h"

#include <QCoreApplication>

#include "QtUtils/tr_engine_translator.h"
#include "QtUtils/tr_recorder.h"
#include "services/app_shell.h"
#include "tovu-rpt/config_store.h"
#include "tovu-rpt/crash.h"
#include "tovu-rpt/files.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/netbuf.h"
#include "common/product.h"
#include "tovu-rpt/sysfacts.h"
#include "tovu-rpt/text.h"
#include "tovu-rpt/tovu_packet.h"
#include "tovu-rpt/url.h"

void qt_message_handler(QtMsgType type, const QMessageLogContext&, const QString& message) {
    const char* name = "Qt::NA";
    switch (type) {
        case QtDebugMsg: name = "Qt::Debug"; break;
        case QtWarningMsg: name = "Qt::Warning"; break;
        case QtCriticalMsg: name = "Qt::Critical"; break;
        case QtFatalMsg: name = "Qt::Fatal"; break;
        default: break;
    }
    tovu::errlog(name).fmt_verbose("%1%", message.toLocal8Bit().toStdString());
    if (type == QtFatalMsg) {
        tovu::errlog::wait_for_flush();
        tovu::drop_dead();
    }
}

namespace {

// Translators' mode: every text is recorded and numbered instead.
void start_recorder() {
    tovu::translation_recorder::header header;
    header.module_name = "Velmora";
    header.program_name = velmora::velmora_trans_program();
    header.version = velmora::velmora_version();
    header.platform = tovu::platform();
    header.translation_version = velmora::velmora_trans_version();
    QtUtils::TranslationRecorder::context_table contexts;
    contexts["standard dialogs"].importance = "low";
    for (const char* hidden :
         {"QtUtilsTrStatus", "QQuickShaderEffectMesh", "QQuickViewTransitionAttached", "QQuickPaintedItem",
          "QQuickLayoutMirroringAttached", "QQuickKeysAttached", "QQuickKeyNavigationAttached", "QQuickItemView",
          "QQuickDragAttached", "QQuickApplication", "QQuickAccessibleAttached", "QQuickAbstractAnimation",
          "QQmlImportDatabase", "QQmlEngine", "QInputMethod", "QFontDatabase", "QUnicodeControlCharacterMenu",
          "QMultimediaDeclarativeModule", "QShortcut", "Velmora", "QCoreApplication", "QQuickOpenGLInfo",
          "QPlatformTheme", "QImageWriter", "QQuickPixmap", "QStandardPaths"})
        contexts[hidden].importance = "hidden";
    QtUtils::enableTranslationRecorder(header, contexts);
}

}  // namespace

void init_translations() {
    QtUtils::g_translations_enable_rtl_layout = true;
    // As "echo true >" writes it, too: with the line's end.
    std::string translate = xstd::get_config_string_ex(xstd::storage_user, "translate");
    ::trim(translate);
    if (translate == "true") {
        start_recorder();
        return;
    }
    if (!translate.empty())
        tovu::errlog("translations").fmt_verbose("translate is \"%1%\", not \"true\": translators' mode off",
                                                 translate);
    tovu::tr_engine engine;
    try {
        netbuf pack;
        tovu::get_file(pack, velmora_qml::get_resource_path("translations", "translations"));
        tovu_packet<tovu::tr_engine>::pop(pack, engine);
    } catch (...) {
        engine = tovu::tr_engine();
    }
    try {
        std::string text;
        tovu::get_file(text, velmora_qml::get_resource_path("conf_static", "substitutes.txt"));
        url_params pairs = cgi_parse_param(text);
        engine.substitutions.clear();
        for (const auto& p : pairs) engine.substitutions[p.first] = p.second;
    } catch (...) {
        // Without substitutes.
    }
    QtUtils::useTrEngine(engine, false);
}

namespace velmora_qml {

namespace {
class qt_translator : public velmora::tr_callback {
public:
    std::string translate(const std::string& context, const std::string& source) const override {
        if (QCoreApplication::instance())
            return QCoreApplication::translate(context.c_str(), source.c_str(), nullptr, -1).toUtf8().toStdString();
        return QtUtils::TrEngineTranslator::get()
            ->translate(context.c_str(), source.c_str(), nullptr, -1)
            .toUtf8()
            .toStdString();
    }
    std::string language() const override { return QtUtils::TrEngineTranslator::get()->current_language; }
};
}  // namespace

const velmora::tr_callback* app_translator() {
    static const qt_translator* t = new qt_translator();
    return t;
}

}  // namespace velmora_qml
