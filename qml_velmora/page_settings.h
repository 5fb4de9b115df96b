// The settings levels for QML: the uncreatable type "SettingsOrigin".
#pragma once

#include <QObject>

class SettingsOriginObj : public QObject {
    Q_OBJECT
public:
    // The same values as VorqQuickView::SettingsOrigin and
    // plugin_abi::settings_origin.
    enum SettingsOrigin {
        DefaultValue = -1,
        Binary = 0,
        ConfigurationIni = 1,
        GridUser = 2,
        GridSession = 3,
        RegistryLocalMachine = 4,
        RegistryCurrentUser = 5,
        CommandLine = 6,
        RunningSession = 7,
        FeaturesSession = 8,
    };
    Q_ENUM(SettingsOrigin)

    Q_INVOKABLE void dmy() {}
};

namespace velmora_qml {

// Registers "SettingsOrigin" in the module "Velmora" 1.0.
void register_settings_types();

}  // namespace velmora_qml
