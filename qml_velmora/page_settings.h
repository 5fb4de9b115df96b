// The settings levels for QML: the uncreatable type "SettingsOrigin".
#pragma once

#include <QObject>

#include "common/plugin_abi.h"

// The levels of a settings value: plugin_abi::settings_origin under the
// names pages use. Each class that shows them declares them in its own
// meta-object from this one list:
//     enum SettingsOrigin { VELMORA_SETTINGS_ORIGINS };
//     Q_ENUM(SettingsOrigin)
#define VELMORA_SETTINGS_ORIGINS                             \
    DefaultValue = plugin_abi::DefaultValue,                 \
    Binary = plugin_abi::Binary,                             \
    ConfigurationIni = plugin_abi::ConfigurationIni,         \
    GridUser = plugin_abi::GridUser,                         \
    GridSession = plugin_abi::GridSession,                   \
    RegistryLocalMachine = plugin_abi::RegistryLocalMachine, \
    RegistryCurrentUser = plugin_abi::RegistryCurrentUser,   \
    CommandLine = plugin_abi::CommandLine,                   \
    RunningSession = plugin_abi::RunningSession,             \
    FeaturesSession = plugin_abi::FeaturesSession

class SettingsOriginObj : public QObject {
    Q_OBJECT
public:
    enum SettingsOrigin { VELMORA_SETTINGS_ORIGINS };
    Q_ENUM(SettingsOrigin)

    Q_INVOKABLE void dmy() {}
};

namespace velmora_qml {

// Registers "SettingsOrigin" in the module "Velmora" 1.0.
void register_settings_types();

}  // namespace velmora_qml
