// Settings and storage of a page window: settings of the session core's
// store by level, and small values per selected grid in the configuration
// store, secret ones in the keychain.
#include "qml_velmora/page_settings.h"

#include "QtUtils/qtutils_util.h"

#include <QCoreApplication>
#include <QtQml>

#include "QtUtils/tr_engine_translator.h"
#include "common/plugin_abi.h"
#include "tovu-rpt/config_store.h"
#include "tovu-rpt/net/connection_def.h"
#include "tovu-rpt/log.h"
#include "qml_velmora/qml_files.h"

namespace velmora_qml {

// Has to run before a page that imports the module is loaded. Pages can then name the levels as
// SettingsOrigin.GridUser, while an attempt to create the type fails with the text given here.
void register_settings_types() {
    qmlRegisterUncreatableType<SettingsOriginObj>("Velmora", 1, 0, "SettingsOrigin",
                                                  "SettingsOrigin only carries its levels");
}

}  // namespace velmora_qml

namespace {

std::string utf8(const QString& s) {
    const QByteArray b = s.toUtf8();
    return std::string(b.constData(), size_t(b.size()));
}

QString from_utf8(const std::string& s) { return QString::fromUtf8(s.data(), int(s.size())); }

}  // namespace

// Initialises the settings on first use and again whenever m_settings_dirty has been set. The get,
// set and erase methods call it before they touch the store.
void VorqQuickView::settings_attach() {
    if (!m_settings_dirty) return;
    // Cleared before the call, so that a nested call during the initialisation returns at once.
    m_settings_dirty = false;
    m_state->state().state_settings_init();
    tovu::errlog("settingsGet").fmt_verbose("init on %1%", m_state_path);
}

QVariant VorqQuickView::settingsGet(QString key, SettingsOrigin org, bool ret_loc) {
    settings_attach();
    plugin_abi::settings_origin origin = static_cast<plugin_abi::settings_origin>(org);
    // The level goes in by address and is read again below: with ret_loc the page gets a list of
    // the value and the level held there after the call.
    const vorqjson::element value = m_state->state().state_settings_get(utf8(key), &origin);
    if (!ret_loc) return QtUtils::fromJsonElement(value);
    return QVariantList{QtUtils::fromJsonElement(value), QVariant(int(origin))};
}

// Brings web requests and the translator into the language now in force. It reads the setting back
// from the store, which also serves an erase, where there is no new value to pass on.
void VorqQuickView::language_hook(const QString& key) {
    if (key != "main.language") return;
    const std::string language = m_state->state().state_settings_get_str("main.language");
    update_webapi_lng(language);
    QtUtils::TrEngineTranslator::get()->setLanguage(language);
}

void VorqQuickView::settingsSet(QString key, QVariant var, SettingsOrigin org) {
    settings_attach();
    // Lists and objects have no text of their own.
    const int type = var.userType();
    // Values are stored as text, so the number 5 becomes "5" and true becomes "true". A list or an
    // object is stored as an empty string, which is not the same as erasing the key.
    const QString text = type == QMetaType::QVariantList || type == QMetaType::QVariantMap || type == qMetaTypeId<QJSValue>()
                             ? QString()
                             : var.toString();
    vorqjson::element value;
    *value.make_string() = utf8(text);
    m_state->state().state_settings_set(utf8(key), value, static_cast<plugin_abi::settings_origin>(org));
    language_hook(key);
}

void VorqQuickView::settingsErase(QString key, SettingsOrigin org) {
    settings_attach();
    m_state->state().state_settings_erase(utf8(key), static_cast<plugin_abi::settings_origin>(org));
    language_hook(key);
}

QString VorqQuickView::settingsType(SettingsOrigin org) {
    static const char* const texts[] = {"Current Value",  "Default Value", "Configuration ini",
                                        "Grid User",      "Grid Session",  "Local Machine",
                                        "Current User",   "Command Line",  "Running Session",
                                        "GUI Features"};
    // The added 1 makes room for level -1, "Current Value", at the front: level 0 takes index 1,
    // "Default Value". Numbers outside the table give "Not Available".
    const int index = int(org) + 1;
    const char* text = index >= 0 && index < int(std::size(texts)) ? texts[index] : "Not Available";
    return QCoreApplication::translate("VorqQuickView", text);
}

// Builds the key shared by the plain and the secure methods from the selected grid and the fixed
// user "qml". Callers check first that a grid is selected.
std::string VorqQuickView::storage_path(const QString& key) const {
    tovu::connection_def def(xstd::storage_user);
    def.grid_conf = m_default_grid;
    def.user_conf = "qml";
    return def.get_user_conf() + "\\" + utf8(key);
}

void VorqQuickView::storageSet(QString key, QString value) {
    // Without a grid the value is dropped and the page is not told.
    if (m_default_grid.empty()) return;
    xstd::set_config_string_ex(xstd::storage_user, storage_path(key), utf8(value));
}

QVariant VorqQuickView::storageGet(QString key) {
    // An empty string and not undefined, so that pages get text in either case.
    if (m_default_grid.empty()) return QString();
    return from_utf8(xstd::get_config_string_ex(xstd::storage_user, storage_path(key)));
}

void VorqQuickView::storageSetSecure(QString key, QString value) {
    if (m_default_grid.empty()) return;
    // Uses the same path as storageSet but the secure functions, so a value written here is to be
    // read with storageGetSecure.
    xstd::set_secure_value(xstd::storage_user, storage_path(key), utf8(value));
}

QVariant VorqQuickView::storageGetSecure(QString key) {
    if (m_default_grid.empty()) return QString();
    return from_utf8(xstd::get_secure_value(xstd::storage_user, storage_path(key)));
}
