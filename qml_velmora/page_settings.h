// The settings levels for QML: the uncreatable type "SettingsOrigin".
#pragma once

#include <QObject>

#include "common/plugin_abi.h"

class SettingsOriginObj : public QObject {
    Q_OBJECT
public:
    // plugin_abi::settings_origin under the names pages use.
    enum SettingsOrigin {
        DefaultValue = plugin_abi::DefaultValue,
        Binary = plugin_abi::Binary,
        ConfigurationIni = plugin_abi::ConfigurationIni,
        GridUser = plugin_abi::GridUser,
        GridSession = plugin_abi::GridSession,
        RegistryLocalMachine = plugin_abi::RegistryLocalMachine,
        RegistryCurrentUser = plugin_abi::RegistryCurrentUser,
        CommandLine = plugin_abi::CommandLine,
        RunningSession = plugin_abi::RunningSession,
        FeaturesSession = plugin_abi::FeaturesSession,
    };
    Q_ENUM(SettingsOrigin)

    Q_INVOKABLE void dmy() {}
};

namespace velmora_qml {

// Registers "SettingsOrigin" in the module "Velmora" 1.0.
void register_settings_types();

}  // namespace velmora_qml
