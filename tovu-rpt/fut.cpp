#include "tovu-rpt/fut.h"

#include <new>
#include <string>

#include "tovu-rpt/vorqjson.h"

namespace tovu {

int32_t g_ptask_counter = 0;

void ptask_void::dec() {
    // The last count is the caller's own: nobody else changes it meanwhile,
    // so it needs no locked instruction.
    if (m_pending.load(std::memory_order_acquire) == 1 ||
        m_pending.fetch_sub(1, std::memory_order_acq_rel) == 1)
        post();
}

void ptask_void::post() {
    // The task may be gone once the executor has it.
    const executor ex = m_executor;
    ex.execute(runnable_f<ptask_void>::make(this));
}

void ptask_void::start() {
    int32_t pending = m_pending.load(std::memory_order_relaxed);
    for (;;) {
        const bool drop = deferred(pending);
        // The registrations take the place of the build's hold; a deferred
        // drop keeps one count until it is done.
        const int32_t change = (drop ? kBuilding + kDeferred - 1 : kBuilding) - m_registered;
        if (!m_pending.compare_exchange_weak(pending, pending - change, std::memory_order_acq_rel,
                                             std::memory_order_relaxed))
            continue;
        if (!drop) {
            if (pending == change)
                post();
            return;
        }
        try {
            drop_dependencies();
        } catch (...) {
            tovu::errlog("fut").caught("drop_dependencies");
        }
        dec();
        return;
    }
}

void ptask_void::fut_value(void* owner) { static_cast<ptask_void*>(owner)->dec(); }

void ptask_void::fut_exception(void* owner, const char*) {
    ptask_void* task = static_cast<ptask_void*>(owner);
    int32_t pending = task->m_pending.load(std::memory_order_acquire);
    while (building(pending)) {
        // The object is not whole yet: start() drops the other dependencies.
        const int32_t next = pending - 1 + (deferred(pending) ? 0 : kDeferred);
        if (task->m_pending.compare_exchange_weak(pending, next, std::memory_order_acq_rel,
                                                  std::memory_order_acquire))
            return;
    }
    try {
        task->drop_dependencies();
    } catch (...) {
        tovu::errlog("fut").caught("drop_dependencies");
    }
    task->dec();
}

// --- the ABI table of futures of elements ---

namespace {

using vorqjson::element;
typedef fut<element> efut;

efut* as_fut(void* o) { return static_cast<efut*>(o); }

void* xapi_copy(void* o) {
    if (!o)
        return nullptr;
    try {
        return new efut(*as_fut(o));
    } catch (...) {
        return nullptr;
    }
}

void xapi_del(void* o) { delete as_fut(o); }

void xapi_set(void* o, xapi_in<element> value) {
    if (!o)
        return;
    try {
        element e;
        value.make(e);
        as_fut(o)->try_set(std::move(e));
    } catch (...) {
        // Nothing crosses the plug-in boundary: a value that cannot be made is logged.
        tovu::errlog("fut").caught("xapi_set");
    }
}

// xapi_set of a value of this library.
void xapi_set_local(void* o, const element& value) {
    if (!o)
        return;
    try {
        as_fut(o)->try_set(value);
    } catch (...) {
        // Nothing crosses the plug-in boundary: a copy that fails is logged.
        tovu::errlog("fut").caught("xapi_set");
    }
}

void xapi_set_exception(void* o, const char* text) {
    if (!o)
        return;
    try {
        as_fut(o)->try_set_exception(exception(text ? text : ""));
    } catch (...) {
        // Nothing crosses the plug-in boundary: a failure that cannot be stored is logged.
        tovu::errlog("fut").caught("xapi_set_exception");
    }
}

const char* get_into(void* o, xapi_out<element> out) {
    if (!o)
        return "";
    try {
        out.set(as_fut(o)->get());
        return nullptr;
    } catch (...) {
        return "";
    }
}

const char* xapi_get_deprecated(void* o, xapi_out<element> out) { return get_into(o, out); }

const char* xapi_sync_deprecated(void* o, xapi_out<element> out) {
    if (o) {
        try {
            as_fut(o)->sync(-1, true);
        } catch (...) {
            tovu::errlog("fut").caught("sync");
        }
    }
    return get_into(o, out);
}

void xapi_add_notify_deprecated(void* o, const xapi_fut_notify* record, void (*counter)(void*),
                                void* user) {
    if (!o || !record)
        return;
    try {
        as_fut(o)->add_notify(*record, counter, user, nullptr);
    } catch (...) {
        tovu::errlog("fut").caught("add_notify");
    }
}

int xapi_remove_notify(void* o, const xapi_fut_notify* record) {
    if (!o || !record)
        return 0;
    try {
        return as_fut(o)->remove_notify(*record) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

void xapi_copy_into(void* o, xapi_fut<element> target) {
    if (!o || target.is_null())
        return;
    const element* value = nullptr;
    std::string error;
    try {
        value = &as_fut(o)->get();
    } catch (const exception& e) {
        error = e.what();
    } catch (...) {
        tovu::errlog("fut").caught("get");
    }
    try {
        if (value)
            target.ops->xapi_set(target.object, xapi_in<element>(*value));
        else
            target.ops->xapi_set_exception(target.object, error.c_str());
    } catch (...) {
        tovu::errlog("fut").caught("xapi_set");
    }
}

void xapi_add_notify(void* o, const xapi_fut_notify* record, void (*counter)(void*), void* user,
                     xapi_out<bool> failed) {
    if (!o || !record)
        return;
    try {
        bool already_failed = false;
        as_fut(o)->add_notify(*record, counter, user, &already_failed);
        if (already_failed)
            failed.set_(true);
    } catch (...) {
        tovu::errlog("fut").caught("add_notify");
    }
}

const char* xapi_try_exception(void* o) {
    if (!o)
        return nullptr;
    try {
        const exception* e = as_fut(o)->try_exception();
        return e ? e->what() : nullptr;
    } catch (...) {
        return nullptr;
    }
}

const xapi_fut<element>::table g_fut_table = {
    2,
    &xapi_copy,
    &xapi_del,
    &xapi_set,
    &xapi_set_exception,
    &xapi_get_deprecated,
    &xapi_sync_deprecated,
    &xapi_add_notify_deprecated,
    &xapi_remove_notify,
    &xapi_copy_into,
    &xapi_add_notify,
    &xapi_try_exception,
};

// --- the caller's answers: the same operations on the answer's future ---

xapi_answer* as_answer(void* o) { return static_cast<xapi_answer*>(o); }

// The answer's future as an object of the table above; null for a null
// answer or when it cannot be made.
void* answer_future(void* o) {
    if (!o)
        return nullptr;
    try {
        return &as_answer(o)->made();
    } catch (...) {
        return nullptr;
    }
}

void* answer_copy(void* o) {
    void* f = answer_future(o);
    if (!f)
        return nullptr;
    try {
        return new xapi_answer(*as_fut(f));
    } catch (...) {
        return nullptr;
    }
}

void answer_del(void* o) { delete as_answer(o); }
void answer_set(void* o, xapi_in<element> value) { xapi_set(answer_future(o), value); }
void answer_set_exception(void* o, const char* text) {
    xapi_set_exception(answer_future(o), text);
}
const char* answer_get_deprecated(void* o, xapi_out<element> out) {
    return xapi_get_deprecated(answer_future(o), out);
}
const char* answer_sync_deprecated(void* o, xapi_out<element> out) {
    return xapi_sync_deprecated(answer_future(o), out);
}
void answer_add_notify_deprecated(void* o, const xapi_fut_notify* record, void (*counter)(void*),
                                  void* user) {
    xapi_add_notify_deprecated(answer_future(o), record, counter, user);
}
int answer_remove_notify(void* o, const xapi_fut_notify* record) {
    return xapi_remove_notify(answer_future(o), record);
}
void answer_copy_into(void* o, xapi_fut<element> target) {
    xapi_copy_into(answer_future(o), target);
}
void answer_add_notify(void* o, const xapi_fut_notify* record, void (*counter)(void*), void* user,
                       xapi_out<bool> failed) {
    xapi_add_notify(answer_future(o), record, counter, user, failed);
}
const char* answer_try_exception(void* o) { return xapi_try_exception(answer_future(o)); }

const xapi_fut<element>::table g_answer_table = {
    2,
    &answer_copy,
    &answer_del,
    &answer_set,
    &answer_set_exception,
    &answer_get_deprecated,
    &answer_sync_deprecated,
    &answer_add_notify_deprecated,
    &answer_remove_notify,
    &answer_copy_into,
    &answer_add_notify,
    &answer_try_exception,
};

// The framework future behind a view of this library's own, else null.
efut* own_future(const xapi_fut<element>& view) {
    if (view.ops == &g_fut_table)
        return as_fut(view.object);
    if (view.ops == &g_answer_table)
        return as_fut(answer_future(view.object));
    return nullptr;
}

}  // namespace

static_assert(sizeof(efut) == sizeof(void*) && alignof(efut) <= alignof(void*),
              "an answer holds its future in place");

xapi_answer::xapi_answer() noexcept = default;

xapi_answer::xapi_answer(const fut<element>& f) {
    new (m_future) efut(f);
    m_made = true;
}

xapi_answer::~xapi_answer() {
    if (m_made)
        std::launder(reinterpret_cast<efut*>(m_future))->~efut();
}

xapi_fut<element> xapi_answer::view() noexcept { return xapi_fut<element>(&g_answer_table, this); }

fut<element> xapi_answer::result() { return efut::take(made()); }

fut<element>& xapi_answer::made() {
    if (!m_made) {
        new (m_future) efut();
        m_made = true;
    }
    return *std::launder(reinterpret_cast<efut*>(m_future));
}

bool xapi_answer::adopt(fut<element>& f) {
    if (m_made)
        return false;
    new (m_future) efut(efut::take(f));
    m_made = true;
    return true;
}

const xapi_fut<vorqjson::element>::table& fut_xapi_table() { return g_fut_table; }

xapi_fut<vorqjson::element> fut_to_xapi(const fut<vorqjson::element>& f) {
    return xapi_fut<vorqjson::element>(&g_fut_table, new efut(f));
}

// --- px ---

pxtask1::pxtask1(const executor& ex, const xapi_fut<vorqjson::element>& target,
                 const fut<vorqjson::element>& source)
    : ptask_void(ex), m_target(target.ops, nullptr), m_source(source) {
    if (!target.is_null()) {
        try {
            m_target.object = target.ops->xapi_copy(target.object);
        } catch (...) {
            tovu::errlog("fut").caught("xapi_copy");
        }
    }
    depend_on_exception guard(this);
    depend_on(m_source, guard);
}

pxtask1::~pxtask1() {
    if (m_target.object) {
        try {
            m_target.ops->xapi_del(m_target.object);
        } catch (...) {
            // Nothing leaves a destructor.
        }
    }
}

void pxtask1::drop_dependencies() { remove_notify(m_source); }

void pxtask1::run_body() {
    // The view's object may be any handle on the future: slot 8 only reads.
    xapi_fut<vorqjson::element>(&g_fut_table, &m_source).copy_into(m_target);
}

void pxtask1::discarded() noexcept {
    try {
        efut failed;
        failed.set_exception(exception());
        xapi_fut<vorqjson::element>(&g_fut_table, &failed).copy_into(m_target);
    } catch (...) {
        tovu::errlog("fut").caught("set_exception");
    }
}

void px(const executor& ex, const xapi_fut<vorqjson::element>& target,
        const fut<vorqjson::element>& source) {
    // Settled already and to be delivered right here: what the task would do
    // at once, without making it.
    if (ex.function == executor::immediate.function && ex.context == executor::immediate.context) {
        exception* failure = nullptr;
        const element* value = source.settled(failure);
        if (value || failure) {
            if (target.is_null())
                return;
            try {
                efut* own = value ? own_future(target) : nullptr;
                if (own) {
                    // One of our own futures: the value is copied straight
                    // in, not rebuilt through the view.
                    xapi_set_local(own, *value);
                } else if (value)
                    target.ops->xapi_set(target.object, xapi_in<element>(*value));
                else
                    target.ops->xapi_set_exception(target.object, failure->what());
            } catch (...) {
                tovu::errlog("fut").caught("xapi_set");
            }
            return;
        }
    }
    (new pxtask1(ex, target, source))->start();
}

void px(const executor& ex, const xapi_fut<vorqjson::element>& target,
        fut<vorqjson::element>&& source) {
    if (ex.function == executor::immediate.function && ex.context == executor::immediate.context &&
        target.object && source.sole()) {
        // A caller's answer nobody has looked at yet becomes the source
        // itself: nobody else holds it, so nobody can tell them apart.
        if (target.ops == &g_answer_table && as_answer(target.object)->adopt(source))
            return;
        exception* failure = nullptr;
        efut* own = own_future(target);
        element* value = own ? source.settled(failure) : nullptr;
        if (value) {
            try {
                own->try_set(std::move(*value));
            } catch (...) {
                // As xapi_set: a value that cannot be moved in is logged, not thrown at the caller.
                tovu::errlog("fut").caught("xapi_set");
            }
            return;
        }
    }
    px(ex, target, static_cast<const fut<vorqjson::element>&>(source));
}

}  // namespace tovu
