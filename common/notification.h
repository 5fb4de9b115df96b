// The notification files a starting program can follow sessions through:
// "--notification-file" gets one "state value" line per change,
// "--notification-slot" a slot file rewritten with the latest status as a
// query string.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tovu-rpt/refc.h"

namespace velmora {

class notification_i : public tovu::refc_obj_class {
public:
    virtual void report_state(unsigned long state, unsigned long value) = 0;
    virtual bool slot_enabled() = 0;
    virtual void notify_slot(const std::map<std::string, std::string>& fields) = 0;
};

// The sink for the program arguments; never empty. Without notification
// arguments it writes nothing.
tovu::refc_obj<notification_i> create_notification(const std::vector<std::string>& args);

}  // namespace velmora
