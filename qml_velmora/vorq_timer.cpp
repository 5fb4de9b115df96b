#include "qml_velmora/vorq_timer.h"

#include <QTimerEvent>
#include <atomic>
#include <ctime>
#include <map>
#include <mutex>

#include "QtUtils/qtutils_util.h"
#include "qml_velmora/qml_counters.h"
#include "qml_velmora/qml_types.h"
#include "qml_velmora/state_bridge.h"
#include "tovu-rpt/threads.h"

namespace {
int64_t wall_seconds() { return int64_t(std::time(nullptr)); }
}  // namespace

int64_t (*VorqTimer::clock)() = &wall_seconds;

VorqTimer::VorqTimer(QObject* parent) : QObject(parent), m_reference(clock()) {
    __atomic_add_fetch(&velmora_qml::g_qml_timer_count, 1, __ATOMIC_SEQ_CST);
}

VorqTimer::~VorqTimer() { __atomic_sub_fetch(&velmora_qml::g_qml_timer_count, 1, __ATOMIC_SEQ_CST); }

void VorqTimer::setRunning(bool run) {
    if (!run)
        stop();
    else if (!m_timer_id)
        m_timer_id = startTimer(500, Qt::CoarseTimer);
}

void VorqTimer::offset(qulonglong off) {
    m_since = int(uint32_t(off));
    m_reference = clock();
}

void VorqTimer::stop() {
    if (!m_timer_id)
        return;
    killTimer(m_timer_id);
    m_timer_id = 0;
}

void VorqTimer::start(qulonglong off) {
    offset(off);
    setRunning(true);
}

void VorqTimer::start() { start(0); }

void VorqTimer::timerEvent(QTimerEvent* event) {
    velmora_qml::check_thread(this, "VorqTimer::timerEvent");
    if (event->timerId() != m_timer_id) {
        QObject::timerEvent(event);
        return;
    }
    // Whole seconds only, and never backwards when the clock is set back.
    int64_t now = clock();
    if (now < m_reference)
        now = m_reference;
    if (now == m_reference)
        return;
    m_since += int(now - m_reference);
    m_reference = now;
    emit sinceChanged(m_since);
}

// ---------------------------------------------------------------------------

namespace {

// Every item that ever names a path shares one count of it for the life
// of the process.
struct path_registry {
    tovu::rec_mutex mutex;
    std::map<std::string, std::atomic<int32_t>> counts;
};
path_registry* g_registry = nullptr;
std::once_flag g_registry_once;

}  // namespace

VorqCounter::VorqCounter(QObject* parent) : QObject(parent) {
    __atomic_add_fetch(&velmora_qml::g_qml_state_counter_count, 1, __ATOMIC_SEQ_CST);
}

VorqCounter::~VorqCounter() {
    try {
        apply(std::string());
    } catch (...) {
        // Nothing leaves a destructor; the publisher is reset below anyway.
    }
    m_publisher.reset();
    __atomic_sub_fetch(&velmora_qml::g_qml_state_counter_count, 1, __ATOMIC_SEQ_CST);
}

QString VorqCounter::path() const { return QtUtils::fromUtf8(m_path); }

void VorqCounter::setPath(const QString& path) { apply(QtUtils::toUtf8(path)); }

void VorqCounter::classBegin() {
    std::call_once(g_registry_once, [] { g_registry = new path_registry(); });
}

void VorqCounter::componentComplete() {
    m_complete = true;
    apply(m_path);
}

void VorqCounter::apply(const std::string& path) {
    m_path = path;
    if (!m_complete)
        return;
    if (m_publisher) {
        m_publisher->stop();
        m_publisher.reset();
    }
    if (path.empty() || !g_registry)
        return;
    std::atomic<int32_t>* shared;
    {
        tovu::rec_lock l(g_registry->mutex);
        shared = &g_registry->counts.try_emplace(path, 0).first->second;
    }
    m_publisher.reset(new plugin::state_counter(shared));
    m_publisher->start(velmora::gui_root_state(), path);
}
