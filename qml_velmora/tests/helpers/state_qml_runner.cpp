// The QML test runner of the state tree's types: Qt Quick Test over
// tests/qml with the real state tree and plug-in host, and a "driver" that
// changes the tree, invokes handlers and fires callbacks from worker
// threads, and runs the relay for the server calls.
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest>
#include <memory>
#include <thread>

#include "common/plugin_client.h"
#include "qml_velmora/qml_counters.h"
#include "qml_velmora/tests/qml_state_support.h"
#include "qml_velmora/vorq_state.h"
#include "services/tests/web_support.h"
#include "tovu-rpt/net/tests/autotransport_peers.h"
#include "tovu-rpt/net/tests/relay_peers.h"

namespace {

// Builds a new handle at each call, so the worker threads below each make their own instead of
// sharing one.
plugin::state tree() { return plugin::state(velmora::gui_root_state()->sub(xapi_in<std::string>(std::string()))); }

}  // namespace

class driver : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString answer READ answer NOTIFY answered)
public:
    QString answer() const { return m_answer; }

    // Each from a worker thread, done when the call returns.
    Q_INVOKABLE void set(const QString& path, const QString& json) {
        // Parsed on the calling thread. The worker can capture everything by reference because
        // join() comes before the return.
        const vorqjson::element value = velmora_test::json(json.toStdString());
        std::thread([&] { tree().state_set(path.toStdString(), value); }).join();
    }
    // One thread writes in order, so a count of 3 writes v0, v1 and v2 and v2 is the last value
    // written.
    Q_INVOKABLE void setMany(const QString& path, int count) {
        std::thread([&] {
            for (int i = 0; i < count; ++i)
                tree().state_set(path.toStdString(), "v" + std::to_string(i));
        }).join();
    }
    Q_INVOKABLE void fire(const QString& name) {
        std::thread([&] {
            netbuf empty;
            plugin_abi::g_init_ifc->callback_invoke(xapi_in<std::string>(name.toStdString()), xapi_in<netbuf>(empty));
        }).join();
    }
    // The outcome arrives later as `answer`: the value's script text or
    // "error:" and the error's text.
    Q_INVOKABLE void invoke(const QString& path, const QString& json) {
        // Clears the previous answer, so it cannot be taken for the outcome of this call.
        m_answer.clear();
        const vorqjson::element argument = velmora_test::json(json.toStdString());
        tovu::fut<vorqjson::element> f;
        // Only the call itself happens on the worker; join() makes f ready to use here, while its
        // result may still be pending.
        std::thread([&] { f = tree().state_callback_invoke(path.toStdString(), argument, false); }).join();
        QPointer<driver> self(this);
        tovu::pcall_(
            tovu::executor::immediate,
            [self](const tovu::pcatch_t<vorqjson::element>& outcome) {
                const QString text = outcome.is1() ? QString::fromStdString(outcome.get1().to_javascript())
                                                   : "error:" + QString::fromStdString(outcome.get2().description());
                // Queued to the driver's own thread, so m_answer changes and answered() fires
                // there, whichever thread completes the future.
                QMetaObject::invokeMethod(
                    self.data(),
                    [self, text] {
                        self->m_answer = text;
                        emit self->answered();
                    },
                    Qt::QueuedConnection);
            },
            tovu::pcatch(tovu::executor::immediate, f));
    }

    // An existing m_client is kept, so a second start needs stopRelay() in between for calls to
    // reach the new relay's address.
    Q_INVOKABLE bool startRelay() {
        m_relay.reset(new at_test::relay());
        const std::string address = m_relay->address();
        velmora_qml::grid_calls calls;
        // Stays installed after this method returns, hence the address is captured by value. Both
        // arguments are ignored: all calls share one client, created at the first call.
        calls.get_client = [this, address](const std::string&, const std::string&) {
            std::lock_guard<std::mutex> l(m_mutex);
            if (!m_client)
                m_client = tovu::webapi2::create({{"connect", address}, {"connect_timeout", "2"}, {"retry", "0"}}, {});
            return m_client;
        };
        velmora_qml::set_grid_calls(calls);
        return true;
    }
    // The next call connects afresh, to nobody.
    Q_INVOKABLE void stopRelay() {
        // Must come before the reset, because the list is fetched from the running relay.
        methods_before_stop = relayMethods();
        m_relay.reset();
        std::lock_guard<std::mutex> l(m_mutex);
        if (m_client)
            m_client->stop();
        // With the pointer empty, get_client creates a new client, still with the stopped relay's
        // address.
        m_client = tovu::refc_obj<tovu::webapi2::i_client>();
    }
    // The methods the relay received, in order, comma-separated.
    Q_INVOKABLE QString relayMethods() {
        if (!m_relay)
            return methods_before_stop;
        QStringList out;
        const vorqjson::element frames = web_test::admin_result(m_relay->admin("webapi-frames"));
        // A result that is not an array gives an empty string. Frames without a method are
        // skipped, while a method that is not a string adds an empty entry.
        if (const vorqjson::array_type* a = frames.c_array())
            for (const vorqjson::element& f : *a)
                if (const vorqjson::element* m = f.c_get("method"))
                    out << QString::fromStdString(m->c_string() ? *m->c_string() : std::string());
        return out.join(',');
    }
    // Loaded through the atomic builtin, so the read does not race with atomic updates made on
    // other threads.
    Q_INVOKABLE int bridges() const { return __atomic_load_n(&velmora_qml::g_qml_state_bridge_count, __ATOMIC_SEQ_CST); }

signals:
    void answered();

private:
    QString m_answer;
    QString methods_before_stop;
    std::mutex m_mutex;
    // Read and replaced under m_mutex, in get_client and in stopRelay().
    tovu::refc_obj<tovu::webapi2::i_client> m_client;
    // This and m_proxies are declared before m_relay, so they exist before a relay starts and are
    // destroyed after it.
    at_test::private_store m_store;
    at_test::no_system_proxies m_proxies;
    std::unique_ptr<at_test::relay> m_relay;
};

// Qt Quick Test finds these slots by name through the meta-object, so renaming one silently stops
// it from being called.
class setup : public QObject {
    Q_OBJECT
public:
    // Runs before Qt Quick Test creates the application; the types wait for
    // applicationAvailable().
    setup() { velmora_test::qml_state_start_framework(); }

public slots:
    void applicationAvailable() {
        velmora_test::qml_state_start_types();
        // Read once, at the first server call of the process.
        const plugin::state root = tree();
        root.state_settings_init();
        root.state_settings_set("customization.disable_signup", vorqjson::elementencode("true").value,
                                plugin_abi::ConfigurationIni);
        m_driver.reset(new driver());
    }
    // The context does not take ownership. Each engine gets the same driver, so its answer, client
    // and relay carry over from one test file to the next.
    void qmlEngineAvailable(QQmlEngine* engine) { engine->rootContext()->setContextProperty("driver", m_driver.get()); }
    // Destroys the driver while the application still exists; the setup object itself outlives the
    // application.
    void cleanupTestCase() { m_driver.reset(); }

private:
    std::unique_ptr<driver> m_driver;
};

QUICK_TEST_MAIN_WITH_SETUP(state_qml, setup)

#include "state_qml_runner.moc"
