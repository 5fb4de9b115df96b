/*
 * Connects script functions in a QML item to a tree of named state, to host-wide callbacks and to
 * calls that answer later. A function is stored under a numeric id, and a small sink object that
 * knows just the id is given to the other side. The sink may fire on any thread; it emits a bridge
 * signal, which is posted to the item's own thread, where an on_call method looks up the id and
 * runs the function. An id whose function is gone is dropped. bind() must succeed before the tree
 * is used, and on_destruction withdraws what was registered.
 */
#include "qml_velmora/vorq_state.h"

#include <QCoreApplication>
#include <QJSEngine>
#include <QMetaProperty>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "QtUtils/qtutils_util.h"
#include "common/configuration.h"
#include "tovu-rpt/config_store.h"
#include "tovu-rpt/exception.h"
#include "tovu-rpt/log.h"
#include "qml_velmora/qml_counters.h"
#include "qml_velmora/qml_types.h"

using QtUtils::fromUtf8;
using QtUtils::toUtf8;
using velmora_qml::abi_counted;

namespace {

const tovu::errlog g_log("qml_state");
const tovu::errlog g_exec_log("call_exec");
const tovu::errlog g_result_log("call_result");
const tovu::errlog g_fut_log("StateHandlerFut");

// Ids of every item come from one counter; the first handed out is 2.
std::atomic<uint64_t> g_last_id{1};

// Guards g_grid_calls. Users copy the function they need under the lock and call it after letting
// go.
std::mutex g_grid_mutex;
velmora_qml::grid_calls g_grid_calls;

// Answers -1 for anything that cannot be called, so undefined never passes for a function without
// parameters. function(a, b) gives 2; JavaScript does not count parameters with a default value.
int parameter_count(const QJSValue& fn) { return fn.isCallable() ? fn.property("length").toInt() : -1; }

// An already failed future lets an early error take the same road to the script as a failure that
// comes later.
tovu::fut<vorqjson::element> failed(const tovu::exception& e) {
    tovu::fut<vorqjson::element> f;
    f.set_exception(e);
    return f;
}

// Atomic, because sinks are created and released on different threads while the counters are plain
// integers.
void count(int32_t* counter, int by) { __atomic_add_fetch(counter, by, __ATOMIC_SEQ_CST); }

}  // namespace

// ---------------------------------------------------------------------------
// The sinks: each runs on whatever thread the tree, the host or a future
// uses, reads only what it was made with, and emits through the bridge.

class ViewStateChanged : public abi_counted<plugin_abi::state_notify_ifc> {
public:
    ViewStateChanged(const bridge_ptr& bridge, const std::string& path) : m_bridge(bridge), m_path(path) {
        count(&velmora_qml::g_qml_state_changed_count, 1);
    }
    ~ViewStateChanged() override { count(&velmora_qml::g_qml_state_changed_count, -1); }

    int32_t notify(xapi_in<std::string> rest) override {
        // Only the watched value itself, never a change below it.
        if (!rest.str().empty())
            return 0;
        // Several changes in a row cause one event: the first raises the count from 0 to 1 and
        // emits, and later ones just count until read_now. Nothing is lost, since the reader
        // fetches the current value rather than a value sent along.
        if (m_pending.fetch_add(1) + 1 == 1)
            emit m_bridge->call_changed(m_path);
        return 0;
    }
    // Must run before the value is read; see on_call_changed.
    void read_now() { m_pending.store(0); }
    const std::string& path() const { return m_path; }

private:
    bridge_ptr m_bridge;
    std::atomic<int32_t> m_pending{0};
    std::string m_path;
};

// Unlike ViewStateChanged it reports each change, including those below the watched path, and
// merges none.
class ViewStateNotify : public abi_counted<plugin_abi::state_notify_ifc> {
public:
    ViewStateNotify(const std::string& path, bool with_value, const bridge_ptr& bridge, QJSCB_t id)
        : m_path(path), m_with_value(with_value), m_bridge(bridge), m_id(id) {
        count(&velmora_qml::g_qml_state_notify_count, 1);
    }
    ~ViewStateNotify() override { count(&velmora_qml::g_qml_state_notify_count, -1); }

    int32_t notify(xapi_in<std::string> rest) override {
        const std::string r = rest.str();
        // The script gets the part below the watched path, while the value is fetched by the full
        // path. The two are joined as they stand, so rest must bring its own separator. An empty
        // third argument means that no value is wanted.
        emit m_bridge->call_notify(m_id, r, m_with_value ? m_path + r : std::string());
        return 0;
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
    bool m_with_value;
    bridge_ptr m_bridge;
    QJSCB_t m_id;
};

class ViewStateCallback : public abi_counted<plugin_abi::callback_ifc> {
public:
    ViewStateCallback(const std::string& name, const bridge_ptr& bridge, QJSCB_t id)
        : m_name(name), m_bridge(bridge), m_id(id) {
        count(&velmora_qml::g_qml_state_callback_count, 1);
    }
    ~ViewStateCallback() override { count(&velmora_qml::g_qml_state_callback_count, -1); }

    int32_t invoke(xapi_in<std::string>, xapi_in<netbuf>) override {
        // The name and the data are dropped. The function receives an empty path and no value,
        // which it can ignore, as callbackAdd accepts just functions without parameters.
        emit m_bridge->call_notify(m_id, std::string(), std::string());
        return 0;
    }
    const std::string& name() const { return m_name; }

private:
    std::string m_name;
    bridge_ptr m_bridge;
    QJSCB_t m_id;
};

// The one sink whose caller waits for an answer. With async set, the script answers later through
// a StateHandlerFut; otherwise its return value is the answer.
class ViewStateHandler : public abi_counted<plugin_abi::state_callback_ifc> {
public:
    ViewStateHandler(const std::string& path, const bridge_ptr& bridge, QJSCB_t id, bool async)
        : m_path(path), m_bridge(bridge), m_id(id), m_async(async) {
        count(&velmora_qml::g_qml_state_cb_count, 1);
    }
    ~ViewStateHandler() override { count(&velmora_qml::g_qml_state_cb_count, -1); }

    int32_t state_callback_f(xapi_in<std::string> name, xapi_in<vorqjson::element> args,
                             xapi_fut<vorqjson::element> result) override {
        try {
            vorqjson::element a;
            // A call without arguments leaves the element in its default state.
            if (!args.is_null())
                args.make(a);
            tovu::refc_obj<js_bridge_item_exec> item(new js_bridge_item_exec(a, name.str(), m_async, m_id));
            // The caller's result is joined to the item's before the item leaves for the other
            // thread, so the link is there when the script answers.
            tovu::px(tovu::executor::immediate, result, item->result);
            emit m_bridge->call_exec(item);
        } catch (const tovu::exception& e) {
            // No exception may cross the plug-in interface, so it becomes the result's error. The
            // function returns 0 either way, and the caller learns of a failure through the result
            // alone.
            if (!result.is_null())
                result.ops->xapi_set_exception(result.object, e.description().c_str());
        } catch (...) {
            if (!result.is_null())
                result.ops->xapi_set_exception(result.object, "unhandled");
        }
        return 0;
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
    bridge_ptr m_bridge;
    QJSCB_t m_id;
    bool m_async;
};

// Listener and message in one object: it waits for the call, stores the outcome in itself and then
// travels through the bridge with both function ids.
class ViewResultCallback : public js_bridge_item_result {
public:
    ViewResultCallback(const bridge_ptr& bridge, QJSCB_t ok, QJSCB_t ex) : m_bridge(bridge) {
        cb = ok;
        cb_ex = ex;
    }
    // On the thread that settled the call.
    void on_result(const tovu::pcatch_t<vorqjson::element>& outcome) {
        if (outcome.is1())
            result = outcome.get1();
        else if (outcome.is2())
            error = outcome.get2().description();
        // on_call_result takes an empty error for success, so a failure must have some text, even
        // when the exception brought none.
        if (!outcome.is1() && error.empty())
            error = "Unknown error.";
        // The new reference keeps the object alive until the posted event has run.
        emit m_bridge->call_result(tovu::refc_obj<js_bridge_item_result>(this));
    }

private:
    bridge_ptr m_bridge;
};

// ---------------------------------------------------------------------------

State::State(QObject* parent) : QObject(parent) {
    count(&velmora_qml::g_qml_state_count, 1);
    m_bridge = make_bridge();
    Vorq_2_QT_bridge* b = m_bridge.data();
    // The sinks emit on any thread. Each signal reaches this object's
    // thread through the bridge's own events rather than a queued call: Qt
    // would copy the arguments inside its queue, where the thread sanitizer
    // sees no order between the copy and its reader.
    QPointer<State> self(this);
    // The direct connection runs the lambda on the emitting thread, where it copies the arguments
    // into the posted closure. self is tested when that closure runs, so an event that outlives
    // the item does nothing.
    connect(b, &Vorq_2_QT_bridge::call_notify, b,
            [b, self](QJSCB_t id, const std::string& path, const std::string& val_path) {
                b->post([self, id, path, val_path] {
                    if (self)
                        self->on_call_notify(id, path, val_path);
                });
            },
            Qt::DirectConnection);
    // The item travels as a counted reference, so the handler that made it may be gone by the time
    // the script runs.
    connect(b, &Vorq_2_QT_bridge::call_exec, b,
            [b, self](tovu::refc_obj<js_bridge_item_exec> item) {
                b->post([self, item] {
                    if (self)
                        self->on_call_exec(item);
                });
            },
            Qt::DirectConnection);
    connect(b, &Vorq_2_QT_bridge::call_result, b,
            [b, self](tovu::refc_obj<js_bridge_item_result> res) {
                b->post([self, res] {
                    if (self)
                        self->on_call_result(res);
                });
            },
            Qt::DirectConnection);
    connect(b, &Vorq_2_QT_bridge::call_changed, b,
            [b, self](const std::string& path) {
                b->post([self, path] {
                    if (self)
                        self->on_call_changed(path);
                });
            },
            Qt::DirectConnection);
}


State::~State() {
    // An item deleted without its component's destruction signal still
    // leaves nothing registered behind it.
    if (!m_destroyed)
        on_destruction();
    // on_destruction has emptied this map already; what is freed here was registered after it. The
    // values are raw pointers, so the map does not delete them by itself.
    for (auto& c : m_callbacks)
        delete c.second;
    m_callbacks.clear();
    m_notify.clear();
    m_handlers.clear();
    m_named.clear();
    m_watchers.clear();
    // Gives up the item's own hold on the bridge. The sinks have theirs, so one still in use
    // elsewhere can go on emitting.
    m_bridge.reset();
    m_state = plugin::state();
    count(&velmora_qml::g_qml_state_count, -1);
}

// QML calls this before it assigns properties, so the context's rootPath serves as a default that
// a rootPath written in the item replaces.
void State::classBegin() {
    if (QQmlContext* context = qmlContext(this))
        m_root_path = context->contextProperty("rootPath").toString();
}

void State::setRootPath(const QString& path) {
    // The node is looked up from the path once, in bind(); a later path would no longer match the
    // node in use, so it is refused and no signal is sent.
    if (m_bound) {
        g_log.fmt_verbose("unable to change root to: %1%", toUtf8(path));
        return;
    }
    m_root_path = path;
    g_log.fmt_verbose("changed root: %1%", toUtf8(path));
    emit rootChanged();
}

// Called at the start of each use of the tree and does its work once. The first successful call
// fixes the root path. If the root or the node is missing it throws and leaves m_bound false, so a
// later call tries again.
void State::bind() {
    if (m_bound)
        return;
    plugin_abi::state_ifc* root = velmora::gui_root_state();
    plugin_abi::state_ifc* node = root ? root->sub(xapi_in<std::string>(toUtf8(m_root_path))) : nullptr;
    if (!node)
        throw tovu::exception::function("bind");
    m_state.state_init(node);
    m_bound = true;
}

// Runs once QML has set the item's properties, rootPath among them. String properties of the most
// derived type are tied to the state values of the same name below the root.
void State::componentComplete() {
    const QMetaObject* mo = metaObject();
    for (int i = mo->propertyOffset(); i < mo->propertyCount(); ++i) {
        const QMetaProperty p = mo->property(i);
        // An item that adds no properties of its own lists State's, so rootPath turns up here and
        // must be left out.
        if (p.userType() != QMetaType::QString || std::strcmp(p.name(), "rootPath") == 0)
            continue;
        g_log.fmt_verbose("watching property %1%", std::string(p.name()));
        m_watchers[p.name()] = tovu::refc_obj<ViewStateChanged>(new ViewStateChanged(m_bridge, p.name()));
    }
    for (auto& w : m_watchers) {
        try {
            // Inside the loop, so an item without watched properties does not bind yet and its
            // rootPath can still be changed. A property that fails is logged and the others go on.
            bind();
            // The first value is read directly, which is why the watcher is added with false,
            // without an immediate notification.
            on_call_changed_(w.first);
            m_state.state_notify_add(w.first, w.second.get(), false);
        } catch (...) {
            g_log.caught("watching");
        }
    }
    // The attached object's class is not public; its signal is.
    if (QObject* attached = qmlAttachedPropertiesObject<QQmlComponent>(this))
        connect(attached, SIGNAL(destruction()), this, SLOT(on_destruction()));
}

void State::on_destruction() {
    velmora_qml::check_thread(this, "on_destruction");
    if (m_destroyed)
        return;
    // Set before anything is withdrawn, so an event already on its way finds the item closed. It
    // also makes a second run, from the destructor after QML's signal, do nothing.
    m_destroyed = true;
    // The node answers through its interface, which throws nothing: what
    // it refuses is told.
    if (m_bound) {
        // A registration is found by its path and its sink together, so other watchers on the same
        // path stay.
        for (auto& n : m_notify)
            if (!m_state.state_notify_del(n.second->path(), n.second.get()))
                g_log.fmt_verbose("watcher not removed: %1%", n.second->path());
        for (auto& h : m_handlers)
            if (!m_state.state_callback_del(h.second->path(), h.second.get()))
                g_log.fmt_verbose("handler not removed: %1%", h.second->path());
        for (auto& w : m_watchers)
            if (!m_state.state_notify_del(w.first, w.second.get()))
                g_log.fmt_verbose("watcher not removed: %1%", w.first);
    }
    // These live in the host's own table rather than under the item's node, so they are withdrawn
    // even if the item was never bound. The false means remove; callbackAdd passes true.
    for (auto& c : m_named)
        if (plugin_abi::g_init_ifc)
            plugin_abi::g_init_ifc->callback_manage(xapi_in<std::string>(c.second->name()), c.second.get(), false);
    // The functions go now instead of with the destructor, so the script objects they hold are not
    // kept longer than the item's life in QML.
    for (auto& c : m_callbacks)
        delete c.second;
    m_callbacks.clear();
}

void State::on_call_changed(const std::string& path) {
    velmora_qml::check_thread(this, "on_call_changed");
    auto it = m_watchers.find(path);
    // The count is cleared before the read. The other way round, a change between the read and the
    // clearing would emit no event, and the property would keep the old value.
    if (it != m_watchers.end())
        it->second->read_now();
    on_call_changed_(path);
}

// Also called straight from componentComplete for the first value, when no event is outstanding.
void State::on_call_changed_(const std::string& path) {
    velmora_qml::check_thread(this, "on_call_changed_");
    if (m_destroyed || !m_bound)
        return;
    vorqjson::element e;
    // A value that does not exist leaves the property as it was.
    if (!m_state.state_get(path, e))
        return;
    // Text and binary values are taken over, the latter read as UTF-8. A value of another type,
    // such as a number or an object, does not change the property.
    if (const std::string* s = e.c_string())
        setProperty(path.c_str(), fromUtf8(*s));
    else if (const netbuf* nb = e.c_netbuf())
        setProperty(path.c_str(), fromUtf8(nb->to_string()));
}

QJSCB_t State::register_function(const QJSValue& fn) {
    // 0 stands for "no function". Real ids begin at 2, so it can never match one.
    if (!fn.isCallable())
        return 0;
    const QJSCB_t id = ++g_last_id;
    g_log.fmt_verbose("add id:%1% loc:%2%", id, std::string());
    // A copy on the heap owned by the map. It is freed by take_function, by on_destruction or by
    // the destructor.
    m_callbacks[id] = new QJSValue(fn);
    return id;
}

// Removes the function as it returns it, for calls that answer once and for undoing a failed
// registration. An unknown id, 0 included, gives undefined.
QJSValue State::take_function(QJSCB_t id) {
    auto it = m_callbacks.find(id);
    if (it == m_callbacks.end())
        return QJSValue();
    g_log.fmt_verbose("del id:%1%", id);
    QJSValue fn = *it->second;
    delete it->second;
    m_callbacks.erase(it);
    return fn;
}

// An item made by QML has a script wrapper; one made in C++ has only the
// context it was given.
QJSEngine* State::js_engine() const {
    QJSEngine* engine = qjsEngine(this);
    return engine ? engine : qmlEngine(this);
}

// Converts recursively, so nested arrays and objects keep their shape.
QJSValue State::to_js(const vorqjson::element& e) {
    QJSEngine* engine = js_engine();
    switch (e.type()) {
        case vorqjson::element::type_string:
            return QJSValue(fromUtf8(*e.c_string()));
        case vorqjson::element::type_array: {
            const vorqjson::array_type& a = *e.c_array();
            // Arrays and objects need an engine to be created. Without one the result stays
            // undefined, and setting members on it has no effect.
            QJSValue out = engine ? engine->newArray(uint(a.size())) : QJSValue();
            for (size_t i = 0; i < a.size(); ++i)
                out.setProperty(quint32(i), to_js(a[i]));
            return out;
        }
        case vorqjson::element::type_object: {
            QJSValue out = engine ? engine->newObject() : QJSValue();
            for (const auto& m : *e.c_object())
                out.setProperty(fromUtf8(m.first), to_js(m.second));
            return out;
        }
        case vorqjson::element::type_number:
            // A JavaScript number holds every integer up to 2^53 exactly.
            return QJSValue(double(*e.c_number()));
        case vorqjson::element::type_binary:
            // Binary data is shown by its size alone, for example nb(12) for 12 bytes; the bytes
            // do not reach the script.
            return QJSValue(QString("nb(%1)").arg(e.c_netbuf()->size()));
        default:
            // A type not listed above becomes an empty object, so a script that reads a member of
            // it gets undefined instead of a type error.
            return engine ? engine->newObject() : QJSValue();
    }
}

QVariant State::settingsGet(QString key, SettingsOrigin org, bool ret_loc) {
    bind();
    // The settings are prepared at the first read and not before. The flag is cleared after the
    // call, so an exception there means the next read tries again.
    if (m_settings_pending) {
        m_state.state_settings_init();
        m_settings_pending = false;
    }
    plugin_abi::settings_origin origin = static_cast<plugin_abi::settings_origin>(org);
    // origin goes both ways: it carries the requested origin in, and its value after the call is
    // what ret_loc reports.
    vorqjson::element e = m_state.state_settings_get(toUtf8(key), &origin);
    if (ret_loc) {
        // With ret_loc the script gets an array of two: the value first, then the origin as a
        // number.
        vorqjson::element pair;
        vorqjson::array_type* a = pair.make_array();
        a->push_back(e);
        a->push_back(vorqjson::elementencode(static_cast<long long>(origin)).value);
        e.swap(pair);
    }
    return QtUtils::fromJsonElement(e);
}

QVariant State::state(QString path) {
    bind();
    vorqjson::element e;
    // A missing value and a null one both reach the script as an empty string, not as undefined.
    if (!m_state.state_get(toUtf8(path), e) || e.is_null())
        return QVariant(QString(""));
    return QtUtils::fromJsonElement(e);
}

void State::notifyAdd(QString path_, QJSValue cb, int nf) {
    bind();
    if (m_destroyed) {
        g_log.fmt_verbose("destroyed: notifyAdd");
        return;
    }
    const int n = parameter_count(cb);
    // Too few parameters is worth a log line but no refusal: a function without parameters is
    // still installed and simply does not see the path. What cannot be called is turned away
    // below.
    if (n < 1)
        g_log.fmt_verbose("invalid number of parameters: %1%", n);
    if (!cb.isCallable())
        return;
    const std::string path = toUtf8(path_);
    g_log.fmt_verbose("installing notifyAdd on: %1% ", path);
    // The function is stored before the sink is added, because with FlushNow the sink may fire
    // during state_notify_add. The event is posted, so the script still runs after this method has
    // returned.
    const QJSCB_t id = register_function(cb);
    try {
        tovu::refc_obj<ViewStateNotify> sink(new ViewStateNotify(path, (nf & WithValue) != 0, m_bridge, id));
        m_state.state_notify_add(path, sink.get(), (nf & FlushNow) != 0);
        m_notify[id] = sink;
    } catch (...) {
        // Without this the function would stay stored under an id that no sink uses.
        take_function(id);
        g_log.fmt_verbose("not added");
    }
}

void State::on_call_notify(QJSCB_t cbid, const std::string& path, const std::string& val_path) {
    velmora_qml::check_thread(this, "on_call_notify");
    auto it = m_callbacks.find(cbid);
    if (it == m_callbacks.end())
        return;
    if (m_destroyed) {
        g_log.fmt_verbose("destroyed: call_notify");
        return;
    }
    // Works on a copy because the script may end the item while it runs, and on_destruction frees
    // the stored function. The original stays in the map for the next notification.
    QJSValue fn = *it->second;
    if (!fn.isCallable()) {
        g_log.fmt_verbose("not callable anymore!");
        return;
    }
    try {
        QJSValueList args{QJSValue(fromUtf8(path))};
        if (!val_path.empty()) {
            vorqjson::element e;
            // The value is fetched now, not when the change happened. If it goes to 1 and then to
            // 2 before the events arrive, both calls see 2.
            m_state.state_get(val_path, e);
            args << to_js(e);
        } else {
            args << QJSValue();
        }
        const QJSValue r = fn.call(args);
        // A script exception comes back as an error value rather than a C++ exception, so it has
        // to be asked for.
        if (r.isError())
            g_log.fmt_verbose("error calling notify:%1% path:%2%", toUtf8(r.toString()), val_path);
    } catch (const tovu::exception& e) {
        g_log.fmt_verbose("error calling notify:%1% path:%2%", e.description(), val_path);
    }
}

bool State::callbackAdd(QString path_, QJSValue cb) {
    bind();
    if (m_destroyed) {
        g_log.fmt_verbose("destroyed: callbackAdd");
        return false;
    }
    // Exactly no parameters. Something that cannot be called counts as -1 and is refused here too.
    if (parameter_count(cb) != 0) {
        g_log.fmt_verbose("invalid number of parameters: not added");
        return false;
    }
    const std::string name = toUtf8(path_);
    g_log.fmt_verbose("installing callbackAdd on: %1%", name);
    const QJSCB_t id = register_function(cb);
    try {
        tovu::refc_obj<ViewStateCallback> sink(new ViewStateCallback(name, m_bridge, id));
        if (!plugin_abi::g_init_ifc)
            throw tovu::exception::function("callbackAdd");
        // The name goes to the host as given, without the item's root path, so equal names from
        // different items mean the same callback.
        plugin_abi::g_init_ifc->callback_manage(xapi_in<std::string>(name), sink.get(), true);
        m_named[id] = sink;
        return true;
    } catch (...) {
        take_function(id);
        g_log.fmt_verbose("not added");
        return false;
    }
}

// Needs no bind(), since it uses the host's table and not the tree. It sends an empty buffer, and
// a failure is logged without reaching the script.
void State::callCallback(QString path_) {
    const std::string name = toUtf8(path_);
    if (m_destroyed) {
        g_log.fmt_verbose("destroyed: callCallback");
        return;
    }
    try {
        if (!plugin_abi::g_init_ifc)
            throw tovu::exception::function("callCallback");
        netbuf empty;
        plugin_abi::g_init_ifc->callback_invoke(xapi_in<std::string>(name), xapi_in<netbuf>(empty));
    } catch (const tovu::exception& e) {
        g_log.fmt_verbose("error calling callback: %1% path:%2%", e.description(), name);
    } catch (...) {
        g_log.fmt_verbose("error calling callback: NA path:%1%", name);
    }
}

bool State::handlerAdd(QString path_, QJSValue cb) {
    bind();
    if (m_destroyed) {
        g_log.fmt_verbose("destroyed: handlerAdd");
        return false;
    }
    const std::string path = toUtf8(path_);
    const int n = parameter_count(cb);
    g_log.fmt_verbose("installing handlerAdd on: %1% as fut: %2%", path, n == 2 ? "true" : "false");
    // The number of parameters chooses the kind: function(arg) answers with its return value,
    // while function(arg, fut) answers when it calls set or set_exception on fut.
    if (n != 1 && n != 2) {
        g_log.fmt_verbose("invalid number of parameters: not added");
        return false;
    }
    if (!cb.isCallable())
        return false;
    const QJSCB_t id = register_function(cb);
    try {
        tovu::refc_obj<ViewStateHandler> handler(new ViewStateHandler(path, m_bridge, id, n == 2));
        // A refusal is turned into an exception so that it shares the clean-up below with real
        // ones.
        if (!m_state.state_callback_add(path, handler.get()))
            throw tovu::exception::function("handlerAdd");
        m_handlers[id] = handler;
        return true;
    } catch (...) {
        take_function(id);
        g_log.fmt_verbose("not added");
        return false;
    }
}

// Runs a handler on the item's thread and settles the result its caller waits for. A script error,
// a value that cannot be converted and a closed item all become an exception on that result.
void State::on_call_exec(tovu::refc_obj<js_bridge_item_exec> js_ex) {
    velmora_qml::check_thread(this, "on_call_exec");
    auto it = m_callbacks.find(js_ex->cbid);
    if (it == m_callbacks.end())
        return;
    auto fail = [&](const std::string& text) {
        // try_, because an async script may have settled the result through its fut before it
        // failed; the first answer stands.
        js_ex->result.try_set_exception(tovu::exception(text));
    };
    if (m_destroyed) {
        g_exec_log.fmt_verbose("already destroyed");
        fail("already destroyed");
        return;
    }
    QJSValue fn = *it->second;
    try {
        QJSValueList args{to_js(js_ex->argument)};
        if (js_ex->async) {
            QJSEngine* engine = js_engine();
            if (!engine)
                throw tovu::exception::function("on_call_exec");
            // Without a parent, the object belongs to the script engine's collector. It holds a
            // reference to the call, so the script can keep it and answer long after this method
            // has returned.
            args << engine->newQObject(new StateHandlerFut(js_ex));
        }
        const QJSValue r = fn.call(args);
        if (r.isError()) {
            fail(toUtf8(r.toString()));
        } else if (js_ex->async) {
            // In async form a return value is not used as the answer, so anything but undefined is
            // logged as a likely slip in the script.
            if (!r.isUndefined()) {
                g_exec_log.fmt_verbose("possible error, fut returning value");
                g_exec_log.fmt_verbose("ret: %1%", velmora_qml::log_form(toJsonElement(r)));
            }
        } else {
            // Inside the try block, so a return value that cannot be converted reaches the caller
            // as an exception.
            const vorqjson::element value = toJsonElement(r);
            js_ex->result.try_set(value);
        }
    } catch (const tovu::exception& e) {
        fail(e.description());
    } catch (...) {
        fail("unhandled");
    }
}

// ---------------------------------------------------------------------------
// Calls with results

std::string State::grid_conf() const {
    QQmlContext* context = qmlContext(this);
    if (!context) return std::string();
    // The grid in the item's context comes first; the recorded one is consulted just when that is
    // empty.
    std::string grid = toUtf8(context->contextProperty("gridConf").toString());
    if (!grid.empty()) return grid;
    // A window made before the run's grid was known (the command line's
    // server, recorded once the server answered) selects it now.
    const std::string run = xstd::get_config_string_ex(xstd::storage_user, "Velmora\\default_grid");
    // The window is known as a plain QObject and gridSelect is found by name at run time, so
    // renaming that method would not show up in the build. The recorded grid is returned if the
    // window accepted it, otherwise an empty string.
    QObject* window = context->contextProperty("Vorq").value<QObject*>();
    bool selected = false;
    if (!run.empty() && window &&
        QMetaObject::invokeMethod(window, "gridSelect", Qt::DirectConnection, Q_RETURN_ARG(bool, selected),
                                  Q_ARG(QString, QString::fromStdString(run))) &&
        selected)
        grid = run;
    return grid;
}

// Both functions are stored first, because a call that is already settled runs on_result right
// inside pcallm_. The answer still goes through a posted event, so the script never gets it before
// this method returns. A missing cb_ex is stored as id 0.
void State::wait_for_result(const tovu::fut<vorqjson::element>& call, const QJSValue& cb, const QJSValue& cb_ex) {
    const QJSCB_t ok = register_function(cb);
    const QJSCB_t ex = register_function(cb_ex);
    tovu::refc_obj<ViewResultCallback> r(new ViewResultCallback(m_bridge, ok, ex));
    tovu::fut<tovu::pcatch_t<vorqjson::element>> outcome = tovu::pcatch(tovu::executor::immediate, call);
    tovu::pcallm_(tovu::executor::immediate, r, &ViewResultCallback::on_result, outcome);
}

void State::callHandler(QString path_, QVariant data, QJSValue cb, QJSValue cb_ex, bool call_missing_handler) {
    const int n = parameter_count(cb);
    if (n != 1 && !cb.isUndefined())
        g_log.fmt_verbose("invalid number of parameters: %1%", n);
    const std::string path = toUtf8(path_);
    tovu::fut<vorqjson::element> f;
    try {
        bind();
        // An omitted argument arrives as an invalid variant and is sent as a default element.
        const vorqjson::element argument = data.isValid() ? toJsonElement(data) : vorqjson::element();
        // The handler is invoked before the checks on the item and on cb, so it runs even when
        // nobody wants the answer.
        f = m_state.state_callback_invoke(path, argument, call_missing_handler);
    } catch (const tovu::exception& e) {
        // A failure to bind or convert becomes a failed future, so cb_ex hears of it like any
        // other error.
        f = failed(e);
        g_log.fmt_verbose("error creating json elements: %1%", e.description());
    } catch (...) {
        f = failed(tovu::exception("cannot create json element"));
        g_log.fmt_verbose("error creating json elements");
    }
    if (m_destroyed) {
        g_log.fmt_verbose("destroyed: callHandler");
        return;
    }
    if (!cb.isCallable())
        return;
    if (cb_ex.isCallable() && parameter_count(cb_ex) != 1)
        g_log.fmt_verbose("invalid number of ex parameters: %1%", parameter_count(cb_ex));
    g_log.fmt_verbose("firing event: %1%", path);
    wait_for_result(f, cb, cb_ex);
}

void State::trySession(QString websid, QJSValue cb, QJSValue cb_ex) {
    // A web session id lets anyone into the account: never logged.
    g_log.fmt_verbose("trying session: %1%", websid.isEmpty() ? "" : "***");
    tovu::fut<vorqjson::element> f;
    try {
        // An empty id is refused before any connection is tried, and the script gets the refusal
        // through the usual error path.
        if (websid.isEmpty())
            throw tovu::exception::function("trySession");
        std::function<tovu::fut<vorqjson::element>(const std::string&, const std::string&)> fn;
        {
            // Held for the copy alone. Making the call under the lock would block set_grid_calls
            // for as long as the call takes.
            std::lock_guard<std::mutex> l(g_grid_mutex);
            fn = g_grid_calls.try_session;
        }
        if (!fn)
            throw tovu::exception("cannot connect");
        f = fn(grid_conf(), toUtf8(websid));
    } catch (const tovu::exception& e) {
        f = failed(e);
        g_log.fmt_verbose("error creating json elements: %1%", e.description());
    }
    if (cb.isCallable())
        wait_for_result(f, cb, cb_ex);
}

namespace {

// Method prefixes the customization refuses, read once per process.
const std::vector<std::string>& forbidden_prefixes() {
    // Filled by the first callServer; a setting changed later has no effect until the process
    // starts again.
    static const std::vector<std::string> prefixes = [] {
        // Each row pairs a setting below "customization." with the prefix it blocks. If
        // disable_signup is exactly "true", every method that begins with utils/signup/ is
        // refused.
        static const char* const table[][2] = {
            {"disable_forgot_password", "utils/password/forgot/"},
            {"disable_signup", "utils/signup/"},
            {"disable_computers", "ostrevo/computer/search/"},
        };
        std::vector<std::string> out;
        plugin_abi::state_ifc* root = velmora::gui_root_state();
        if (!root)
            return out;
        plugin::state settings(root->sub(xapi_in<std::string>(std::string())));
        settings.state_settings_init();
        for (const auto& row : table)
            if (settings.state_settings_get_str(std::string("customization.") + row[0]) == "true")
                out.push_back(row[1]);
        return out;
    }();
    return prefixes;
}

}  // namespace

void State::callServer(QString method, QVariant data, QJSValue cb, QJSValue cb_ex) {
    const std::vector<std::string>& forbidden = forbidden_prefixes();
    const int n = parameter_count(cb);
    if (n != 1 && !cb.isUndefined())
        g_log.fmt_verbose("invalid number of parameters: %1%", n);
    const std::string name = toUtf8(method);
    tovu::fut<vorqjson::element> f;
    try {
        // Compares the start of the name, with case. A name shorter than the prefix does not
        // match.
        for (const std::string& prefix : forbidden)
            if (name.compare(0, prefix.size(), prefix) == 0) {
                g_log.fmt_verbose("forbidden call: %1%", name);
                // Thrown instead of returned, so the script's error function is told about the
                // refusal.
                throw tovu::exception::function("check");
            }
        const vorqjson::element argument = data.isValid() ? toJsonElement(data) : vorqjson::element();
        std::function<tovu::refc_obj<tovu::webapi2::i_client>(const std::string&, const std::string&)> get;
        {
            std::lock_guard<std::mutex> l(g_grid_mutex);
            get = g_grid_calls.get_client;
        }
        tovu::refc_obj<tovu::webapi2::i_client> client;
        if (get)
            client = get(grid_conf(), name);
        // on_call_result looks for exactly this text to choose the message about the connection;
        // changing one means changing the other.
        if (!client)
            throw tovu::exception("cannot connect");
        f = client->call(name, argument);
    } catch (const tovu::exception& e) {
        f = failed(e);
        g_log.fmt_verbose("error creating json elements: %1%", e.description());
    }
    // The request is already on its way here; a closed item just does not wait for its answer.
    if (m_destroyed) {
        g_log.fmt_verbose("destroyed: callServer");
        return;
    }
    if (!cb.isCallable())
        return;
    if (cb_ex.isCallable() && parameter_count(cb_ex) != 1)
        g_log.fmt_verbose("invalid number of parameters: %1%", parameter_count(cb_ex));
    wait_for_result(f, cb, cb_ex);
}

void State::on_call_result(tovu::refc_obj<js_bridge_item_result> res) {
    velmora_qml::check_thread(this, "on_call_result");
    // Checked before anything is taken out: when neither function is known any more, the answer is
    // dropped without being logged.
    const bool have_ok = m_callbacks.count(res->cb) != 0;
    const bool have_ex = m_callbacks.count(res->cb_ex) != 0;
    if (!have_ok && !have_ex)
        return;
    // A call is answered once, so both functions leave the map, whichever of them is used.
    const QJSValue ok = take_function(res->cb);
    const QJSValue ex = take_function(res->cb_ex);
    auto destroyed = [&] {
        if (m_destroyed)
            g_result_log.fmt_verbose("already destroyed");
        return m_destroyed;
    };
    try {
        QJSValue r;
        if (res->error.empty()) {
            // A code other than OK is logged, but it is no error here: the script still gets the
            // whole result through its first function and has to judge the code itself.
            const vorqjson::element* code = res->result.c_get("result.code");
            const std::string* text = code ? code->c_string() : nullptr;
            if (!text || *text != "OK")
                g_result_log.fmt_verbose("got:%1% data:%2%", text ? *text : std::string(),
                                         velmora_qml::log_form(res->result));
            if (destroyed())
                return;
            r = QJSValue(ok).call({to_js(res->result)});
        } else {
            g_result_log.fmt_verbose("returning error: %1%", res->error);
            if (destroyed())
                return;
            // Two error texts are matched word for word and get a message of their own; any other
            // is placed into the general one.
            QString user;
            if (res->error == "cannot connect")
                user = QCoreApplication::translate(
                    "State",
                    "[output=html]Could not connect to server. Please check your internet connection and try again.");
            else if (res->error == "broken")
                user = QCoreApplication::translate(
                    "State",
                    "[output=html]Unable to connect to server. Please check your internet connection and try again.");
            else
                user = QCoreApplication::translate("State", "[output=html]Error: <_arg _T=\"description\">%1</_arg>")
                           .replace(QLatin1String("%1"), fromUtf8(res->error));
            // The script gets both forms: source keeps the raw text for comparing, and exception
            // holds the translated text for showing.
            vorqjson::element error;
            vorqjson::object_type* members = error.make_object();
            (*members)["source"] = vorqjson::elementencode(res->error).value;
            (*members)["exception"] = vorqjson::elementencode(toUtf8(user)).value;
            // Without an error function the first one receives the error object, so a script with
            // a single callback must look for the exception member.
            r = QJSValue(ex.isCallable() ? ex : ok).call({to_js(error)});
        }
        if (r.isError())
            g_result_log.fmt_verbose("error calling callback: %1%", toUtf8(r.toString()));
    } catch (const tovu::exception& e) {
        g_result_log.fmt_verbose("error calling callback: %1%", e.description());
    }
}

// ---------------------------------------------------------------------------

StateHandlerFut::StateHandlerFut(const tovu::refc_obj<js_bridge_item_exec>& call) : m_call(call) {
    // The reference taken above keeps the call alive for as long as the script holds this object.
    count(&velmora_qml::g_qml_state_fut_count, 1);
}

StateHandlerFut::~StateHandlerFut() { count(&velmora_qml::g_qml_state_fut_count, -1); }

// The first answer counts: try_set leaves a result that is already settled alone. Called without a
// value, it answers with a default element.
void StateHandlerFut::set(QVariant data) {
    vorqjson::element value;
    try {
        if (data.isValid())
            value = toJsonElement(data);
    } catch (const tovu::exception& e) {
        g_fut_log.fmt_verbose("error creating json elements: %1%", e.description());
        // A value that cannot be converted still settles the call, so the caller gets an error
        // instead of waiting on.
        m_call->result.try_set_exception(e);
        return;
    }
    m_call->result.try_set(value);
}

void StateHandlerFut::set_exception(QString str) {
    m_call->result.try_set_exception(tovu::exception(toUtf8(str)));
}

// ---------------------------------------------------------------------------

namespace velmora_qml {

void set_grid_calls(const grid_calls& calls) {
    // The whole set is replaced at once. A call that already copied its function out goes on with
    // the old one.
    std::lock_guard<std::mutex> l(g_grid_mutex);
    g_grid_calls = calls;
}

namespace {
// The web API's session token ("hs") and a login's new one ("sid").
void mask_tokens(vorqjson::element& e) {
    if (e.type() == vorqjson::element::type_object) {
        // Searches at any depth and compares names exactly: {"hs": "abc"} becomes {"hs": "***"},
        // whatever type the value had. A null token stays null, so the log still shows that there
        // was none.
        for (auto& m : *e.make_object()) {
            if ((m.first == "hs" || m.first == "sid") && !m.second.is_null())
                *m.second.make_string() = "***";
            else
                mask_tokens(m.second);
        }
    } else if (e.type() == vorqjson::element::type_array) {
        for (auto& item : *e.make_array())
            mask_tokens(item);
    }
}
}  // namespace

std::string log_form(const vorqjson::element& e) {
    // The masking below works on the element returned here, so the caller's data keeps its tokens.
    vorqjson::element shown = velmora::redact_secrets(e);
    mask_tokens(shown);
    return shown.to_javascript();
}

}  // namespace velmora_qml

vorqjson::element toJsonElement(const QJSValue& value) { return QtUtils::toJsonElement(value.toVariant()); }

vorqjson::element toJsonElement(const QVariant& value) {
    // A variant that comes from QML may hold a script value; it is unwrapped first, and the other
    // overload then hands a plain variant to QtUtils, so the two do not call each other in a
    // circle.
    if (value.userType() == qMetaTypeId<QJSValue>())
        return toJsonElement(value.value<QJSValue>());
    return QtUtils::toJsonElement(value);
}
