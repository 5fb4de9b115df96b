/*
 * Turns a node of the state tree into list rows for QML and keeps them current, and wraps another
 * model with sorting and filtering by role name. A reload subscribes a fresh sink to the node and
 * then reads it. A change on any thread makes the sink queue a call to the model, which waits out
 * its delay, reads the node again and merges the result into the rows on show. The sink's pending
 * count folds a burst of changes into one read, and its lock keeps a late notification away from a
 * dying model.
 */
#include "qml_velmora/state_model.h"

#include <QRegExp>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>

#include "QtUtils/qtutils_util.h"
#include "common/configuration.h"
#include "common/plugin_client.h"
#include "qml_velmora/qml_counters.h"
#include "qml_velmora/qml_types.h"
#include "qml_velmora/state_bridge.h"
#include "tovu-rpt/log.h"
#include "tovu-rpt/threads.h"

using QtUtils::fromUtf8;
using QtUtils::toUtf8;

// The model's subscription to its node. The tree may tell it of a change on
// any thread while the model goes away on the GUI thread: the model
// detaches itself under the lock, so a late notification finds no model.
class ModelStateNotify : public velmora_qml::abi_counted<plugin_abi::state_notify_ifc> {
public:
    explicit ModelStateNotify(StateModel* model) : m_model(model) {
        __atomic_add_fetch(&velmora_qml::g_qml_model_notify_count, 1, __ATOMIC_SEQ_CST);
    }
    ~ModelStateNotify() override { __atomic_sub_fetch(&velmora_qml::g_qml_model_notify_count, 1, __ATOMIC_SEQ_CST); }

    // Posts only on the step from 0 to 1: the next changes of a burst find 1, 2 and so on and
    // return. reloadData sets the count back to 0, which lets the next change through.
    int32_t notify(xapi_in<std::string>) override {
        if (pending.fetch_add(1) + 1 != 1)
            return 0;
        // Held across the post, so detach() in the model's teardown waits until the event is
        // queued. Qt discards the event if the model is destroyed before it runs.
        tovu::rec_lock l(m_mutex);
        if (m_model)
            QMetaObject::invokeMethod(m_model, "dataCh", Qt::QueuedConnection, Q_ARG(void*, this));
        return 0;
    }
    void detach() {
        tovu::rec_lock l(m_mutex);
        m_model = nullptr;
    }

    // The node the sink is registered on, kept here because the model's query may already have
    // changed when drop_sink removes the sink.
    plugin::state client;
    // Starts at 1, so a change between registration and the first read posts nothing; that read
    // picks it up.
    std::atomic<int32_t> pending{1};

private:
    tovu::rec_mutex m_mutex;
    StateModel* m_model;
};

// ---------------------------------------------------------------------------

void StateRole::setName(const QString& name) {
    if (name == m_name)
        return;
    m_name = name;
    emit nameChanged();
}

void StateRole::setQuery(const QString& query) {
    if (query == m_query)
        return;
    if (m_name.isEmpty()) {
        m_name = query;
        emit nameChanged();
    }
    // Stored before queryChanged goes out, so a handler that starts a read looks up the new path.
    m_query_text = toUtf8(query);
    m_query = query;
    emit queryChanged();
}

void StateRole::setIsKey(bool key) {
    if (key == m_is_key)
        return;
    m_is_key = key;
    emit isKeyChanged();
}

void StateRole::setType(ValueType type) {
    if (type == m_type)
        return;
    m_type = type;
    emit typeChanged();
}

// ---------------------------------------------------------------------------

StateModel::StateModel(QObject* parent) : QAbstractListModel(parent) {
    __atomic_add_fetch(&velmora_qml::g_qml_state_model_count, 1, __ATOMIC_SEQ_CST);
}

StateModel::~StateModel() {
    // Must come before the rest of the teardown: once it returns, no other thread can reach this
    // model through the sink.
    drop_sink();
    __atomic_sub_fetch(&velmora_qml::g_qml_state_model_count, 1, __ATOMIC_SEQ_CST);
}

void StateModel::drop_sink() {
    if (!m_sink)
        return;
    // Keeps the sink alive for the calls below after m_sink is emptied. With m_sink empty, a
    // dataCh still queued for this sink is ignored.
    tovu::refc_obj<ModelStateNotify> sink = m_sink;
    m_sink = tovu::refc_obj<ModelStateNotify>();
    // Detaching before the removal covers a notification already under way on another thread,
    // which may arrive while the node still lists the sink.
    sink->detach();
    // The node's interface throws nothing; a refusal leaves a detached sink.
    if (!sink->client.state_notify_del("", sink.get()))
        tovu::errlog("state_model").fmt_verbose("sink not removed");
}

QQmlListProperty<StateRole> StateModel::roles() {
    // The first "this" is the list's owner, the second comes back as list->data in the callbacks.
    return QQmlListProperty<StateRole>(this, this, &StateModel::role_append, &StateModel::role_count,
                                       &StateModel::role_at, &StateModel::role_clear);
}

void StateModel::role_append(QQmlListProperty<StateRole>* list, StateRole* role) {
    StateModel* m = static_cast<StateModel*>(list->data);
    m->m_role_list.append(role);
    m->m_all_roles.push_back(role);
    if (role->isKey())
        m->m_key_roles.push_back(role);
    connect(role, &StateRole::isKeyChanged, m, &StateModel::reload);
}

int StateModel::role_count(QQmlListProperty<StateRole>* list) {
    return static_cast<StateModel*>(list->data)->m_role_list.size();
}

StateRole* StateModel::role_at(QQmlListProperty<StateRole>* list, int i) {
    return static_cast<StateModel*>(list->data)->m_role_list.at(i);
}

// Drops the pointers only; the role objects are not deleted here, and rows already built keep
// their columns until the next read.
void StateModel::role_clear(QQmlListProperty<StateRole>* list) {
    StateModel* m = static_cast<StateModel*>(list->data);
    m->m_role_list.clear();
    m->m_all_roles.clear();
    m->m_key_roles.clear();
}

void StateModel::setQuery(const QString& query) {
    if (query == m_query)
        return;
    m_query = query;
    // The rows are replaced before the signal, so a handler of queryChanged sees those of the new
    // node. Before componentComplete this call returns at once and only the text is kept.
    reload();
    emit queryChanged();
}

// Read when dataCh starts its timer; a timer already running keeps its old delay.
void StateModel::setDelay(int ms) { m_delay = ms < 10 ? 10 : ms > 10000 ? 10000 : ms; }

void StateModel::setSortOrder(SortOrder order) {
    if (order == m_sort_order)
        return;
    m_sort_order = order;
    emit sortOrderChanged();
}

QModelIndex StateModel::index(int row, int column, const QModelIndex& parent) const {
    if (column != 0 || parent.isValid() || row < 0 || row >= m_rows.size())
        return QModelIndex();
    return createIndex(row, 0);
}

QModelIndex StateModel::sibling(int row, int column, const QModelIndex& idx) const {
    if (!idx.isValid() || column != 0 || row < 0 || row >= m_rows.size())
        return QModelIndex();
    return createIndex(row, 0);
}

int StateModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : m_rows.size(); }

QVariant StateModel::data(const QModelIndex& index, int role) const {
    const int row = index.row();
    if (row < 0 || row >= m_rows.size())
        return QVariant();
    const QVector<QVariant>& values = m_rows[row];
    // Roles count up from Qt::UserRole (256) in the order of m_all_roles, so 258 is the third
    // column. A built-in role such as Qt::DisplayRole (0) gives a negative index and an invalid
    // QVariant.
    const int i = role - Qt::UserRole;
    if (i < 0 || i >= values.size())
        return QVariant();
    return values[i];
}

// The numbering must match the way data() turns a role back into a column.
QHash<int, QByteArray> StateModel::roleNames() const {
    QHash<int, QByteArray> names;
    for (size_t i = 0; i < m_all_roles.size(); ++i)
        names[Qt::UserRole + int(i)] = m_all_roles[i]->name().toUtf8();
    return names;
}

void StateModel::componentComplete() {
    // Lets reload() through. Until here the setters only store their values, so the declared query
    // and roles lead to one read instead of several.
    m_complete = true;
    reload();
}

void StateModel::reload() {
    velmora_qml::check_thread(this, "StateModel::reload");
    if (!m_complete)
        return;
    drop_sink();
    // A new sink for each reload, because its address is what tells dataCh a current call from an
    // outdated one.
    tovu::refc_obj<ModelStateNotify> sink(new ModelStateNotify(this));
    // Without a root the sink stays unregistered but is still stored below, since reloadData
    // returns early when there is none.
    if (plugin_abi::state_ifc* root = velmora::gui_root_state()) {
        sink->client.state_init(root->sub(xapi_in<std::string>(toUtf8(m_query))));
        // Registered before the read in reloadData; the other way round, a change between the two
        // would be lost.
        if (!sink->client.empty())
            sink->client.state_notify_add("", sink.get(), false);
    }
    m_sink = sink;
    reloadData();
}

void StateModel::dataCh(void* p) {
    velmora_qml::check_thread(this, "StateModel::dataCh");
    // p is compared and never dereferenced: the sink that queued this call may be gone by now.
    if (!m_sink || p != static_cast<void*>(m_sink.get()))
        return;
    // The sink's count stays above 0 while the timer runs, so its further changes start no second
    // timer. With the model as context, the timer dies with it.
    QTimer::singleShot(m_delay, this, &StateModel::reloadData);
}

std::string StateModel::number_key(long long n) {
    char text[32];
    if (n >= 0) {
        // Zero padding makes byte order follow numeric order for up to 14 digits: 9 ends in "09"
        // and sorts before 10, where plain "9" would sort after "10".
        std::snprintf(text, sizeof text, "%014lld", n);
    } else {
        // Below every non-negative key ('-' sorts before '0'), and among
        // negatives by value: the distance from the smallest number, in a
        // fixed width.
        const unsigned long long from_min = static_cast<unsigned long long>(n) - (1ULL << 63);
        // The smallest number gives 0, -2 gives 9223372036854775806 and -1 gives
        // 9223372036854775807, so -2 sorts before -1. Each takes 19 digits.
        std::snprintf(text, sizeof text, "-%019llu", from_min);
    }
    return text;
}

namespace {

// A value that cannot be read gives an empty text, which sorts ahead of present ones: for a bool
// the order is missing, "false", "true".
std::string key_text(const StateRole* role, const vorqjson::element& row) {
    switch (role->type()) {
        case StateRole::ValueTypeBool: {
            bool b = false;
            return vorqjson::c_get_value(row, role->query_text(), b) ? (b ? "true" : "false") : "";
        }
        case StateRole::ValueTypeNumber: {
            long long n = 0;
            return vorqjson::c_get_value(row, role->query_text(), n) ? StateModel::number_key(n) : "";
        }
        default: {
            std::string s;
            return vorqjson::c_get_value(row, role->query_text(), s) ? s : "";
        }
    }
}

// Unlike in the sort key, a missing value is not told apart here: a bool shows false and a number
// 0.
QVariant role_value(const StateRole* role, const vorqjson::element& row) {
    switch (role->type()) {
        case StateRole::ValueTypeBool: {
            bool b = false;
            return QVariant(vorqjson::c_get_value(row, role->query_text(), b) && b);
        }
        case StateRole::ValueTypeNumber: {
            long long n = 0;
            if (vorqjson::c_get_value(row, role->query_text(), n))
                return QVariant(qlonglong(n));
            return QVariant(int(0));
        }
        default: {
            std::string s;
            vorqjson::c_get_value(row, role->query_text(), s);
            return QVariant(fromUtf8(s));
        }
    }
}

}  // namespace

void StateModel::reloadData() {
    velmora_qml::check_thread(this, "StateModel::reloadData");
    if (!m_sink)
        return;
    // Reset before the node is read: a change during or after the read then queues another one.
    // Resetting afterwards would swallow a change that came in between.
    m_sink->pending.store(0);
    // The node is read in place under the document's lock rather than
    // copied out: a copy of a large list cost more than building its rows.
    // Nothing here calls back into the tree while the lock is held.
    std::unique_ptr<vorqjson::i_dom::i_modify> batch(velmora::configuration_document()->create_modify(""));
    const vorqjson::element* found = nullptr;
    try {
        found = batch->c_get(toUtf8(m_query));
    } catch (...) {
        // An unreadable node gives no rows.
    }
    static const vorqjson::element none{};
    // An empty element replaces a missing node, so the code below needs no null test.
    const vorqjson::element& node = found ? *found : none;

    // Without key roles the order is the source order; with them, the
    // keys compare byte-wise (std::string compares as unsigned bytes).
    std::vector<const vorqjson::element*> in_order;
    std::map<std::string, const vorqjson::element*> ordered;
    size_t position = 0;
    // Builds one key from all key roles. With a text role "bob" and a number role 7, the second
    // element gets "!bob!00000000000007!00000000000001". The '!' sorts below letters, digits and
    // '-', so "bob" comes before "bobby" whatever follows it.
    auto add = [&](const vorqjson::element& e) {
        if (m_key_roles.empty()) {
            in_order.push_back(&e);
            return;
        }
        std::string key;
        for (const StateRole* role : m_key_roles) {
            key += '!';
            key += key_text(role, e);
        }
        // The source position makes each key unique. Without it emplace would drop an element
        // whose key values equal an earlier one's; with it, equals keep their source order.
        char text[32];
        std::snprintf(text, sizeof text, "!%014zu", position++);
        key += text;
        ordered.emplace(std::move(key), &e);
    };
    // Only the member values become rows; a member's name is not available to the roles.
    if (const vorqjson::object_type* o = node.c_object()) {
        in_order.reserve(o->size());
        for (const auto& m : *o)
            add(m.second);
    } else if (const vorqjson::array_type* a = node.c_array()) {
        in_order.reserve(a->size());
        for (const vorqjson::element& e : *a)
            add(e);
    }
    // One of the two containers is always empty here: add() fills in_order without key roles and
    // ordered with them.
    for (const auto& entry : ordered)
        in_order.push_back(entry.second);

    QList<QVector<QVariant>> next;
    next.reserve(int(in_order.size()));
    auto make_row = [&](const vorqjson::element& e) {
        QVector<QVariant> row;
        row.reserve(int(m_all_roles.size()));
        for (const StateRole* role : m_all_roles)
            row.push_back(role_value(role, e));
        next.push_back(std::move(row));
    };
    // Descending walks the finished order backwards, so elements with equal keys, or the plain
    // source order, are reversed too.
    if (m_sort_order == SortAscending)
        for (auto it = in_order.begin(); it != in_order.end(); ++it)
            make_row(**it);
    else
        for (auto it = in_order.rbegin(); it != in_order.rend(); ++it)
            make_row(**it);
    // The pointers in in_order lead into the document and must not be used after this; next holds
    // its own values. The row signals below come after it because their handlers can run QML code
    // that uses the tree.
    batch->cancel();

    // Merge: keep equal rows, find runs of up to four inserted or removed
    // rows ahead, replace the rest in place.
    const int old_count = m_rows.size();
    const int n = next.size();
    bool changed = false;
    int i = 0;
    // At the top of each round the rows before i equal those of next. The size is read again each
    // time because the body inserts and removes rows.
    while (i < m_rows.size()) {
        // The new list is used up, so the remaining old rows go in one step.
        if (i >= n) {
            beginRemoveRows(QModelIndex(), i, m_rows.size() - 1);
            m_rows.erase(m_rows.begin() + i, m_rows.end());
            endRemoveRows();
            changed = true;
            break;
        }
        if (m_rows[i] == next[i]) {
            ++i;
            continue;
        }
        bool matched = false;
        // Tries the shortest run first. A longer run is not recognised: from A to 1 2 3 4 5 A, row
        // 0 is replaced by 1 and the other five are appended.
        for (int j = 0; j < 4 && !matched; ++j) {
            const int u = i + 1 + j;
            if (u < n && m_rows[i] == next[u]) {
                // From A B C to A X Y B C, i is 1 and B is found at u = 3 with j = 1, so rows 1 to
                // 2 are inserted. Qt needs the begin call before m_rows changes and the end call
                // after.
                beginInsertRows(QModelIndex(), i, i + j);
                for (int k = 0; k <= j; ++k)
                    m_rows.insert(i + k, next[i + k]);
                endInsertRows();
                matched = true;
            } else if (u < m_rows.size() && m_rows[u] == next[i]) {
                // From A X Y B to A B, i is 1 and the new B is found in the old rows at u = 3, so
                // rows 1 to 2 are removed.
                beginRemoveRows(QModelIndex(), i, i + j);
                m_rows.erase(m_rows.begin() + i, m_rows.begin() + i + j + 1);
                endRemoveRows();
                matched = true;
            }
        }
        if (!matched) {
            m_rows[i] = next[i];
            const QModelIndex at = createIndex(i, 0);
            emit dataChanged(at, at);
        }
        changed = true;
        // Whichever case ran, row i now equals next[i].
        ++i;
    }
    // The old rows ran out first; what is left of next is appended as one run.
    if (i < n) {
        beginInsertRows(QModelIndex(), i, n - 1);
        for (int k = i; k < n; ++k)
            m_rows.push_back(next[k]);
        endInsertRows();
        changed = true;
    }
    // Compares totals, so one row added and another removed gives contentChanged alone.
    if (m_rows.size() != old_count)
        emit countChanged();
    if (changed)
        emit contentChanged();
}

// ---------------------------------------------------------------------------

SortFilterProxyModel::SortFilterProxyModel(QObject* parent) : QSortFilterProxyModel(parent) {
    // Starts with literal matching in place of Qt's default regular expression, so a '.' in the
    // filter text means a dot. The empty pattern accepts every row.
    setFilterRegExp(QRegExp(QString(), filterCaseSensitivity(), QRegExp::FixedString));
    connect(this, &QSortFilterProxyModel::rowsInserted, this, &SortFilterProxyModel::countChanged);
    connect(this, &QSortFilterProxyModel::rowsRemoved, this, &SortFilterProxyModel::countChanged);
}

int SortFilterProxyModel::count() const { return rowCount(); }

QObject* SortFilterProxyModel::source() const { return sourceModel(); }

// An object that is not an item model casts to null and leaves the proxy without a source.
void SortFilterProxyModel::setSource(QObject* source) { setSourceModel(qobject_cast<QAbstractItemModel*>(source)); }

QByteArray SortFilterProxyModel::sortRole() const { return roleNames().value(QSortFilterProxyModel::sortRole()); }

// The name is turned into a number at once, so the source and its roles must be in place first.
void SortFilterProxyModel::setSortRole(const QByteArray& role) { QSortFilterProxyModel::setSortRole(roleKey(role)); }

// Sorting by column 0 is also what switches sorting on; with a sort role alone the proxy keeps the
// source order.
void SortFilterProxyModel::setSortOrder(Qt::SortOrder order) { sort(0, order); }

QByteArray SortFilterProxyModel::filterRole() const {
    return roleNames().value(QSortFilterProxyModel::filterRole());
}

void SortFilterProxyModel::setFilterRole(const QByteArray& role) {
    QSortFilterProxyModel::setFilterRole(roleKey(role));
}

QString SortFilterProxyModel::filterString() const { return filterRegExp().pattern(); }

void SortFilterProxyModel::setFilterString(const QString& filter) {
    // A QRegExp carries pattern, case rule and syntax together, so changing one means passing the
    // other two along.
    setFilterRegExp(QRegExp(filter, filterCaseSensitivity(), filterRegExp().patternSyntax()));
}

SortFilterProxyModel::FilterSyntax SortFilterProxyModel::filterSyntax() const {
    return static_cast<FilterSyntax>(filterRegExp().patternSyntax());
}

void SortFilterProxyModel::setFilterSyntax(FilterSyntax syntax) {
    setFilterRegExp(
        QRegExp(filterString(), filterCaseSensitivity(), static_cast<QRegExp::PatternSyntax>(syntax)));
}

QHash<int, QByteArray> SortFilterProxyModel::roleNames() const {
    if (QAbstractItemModel* source = sourceModel())
        return source->roleNames();
    return QHash<int, QByteArray>();
}

int SortFilterProxyModel::roleKey(const QByteArray& role) const {
    const QHash<int, QByteArray> names = roleNames();
    for (auto it = names.begin(); it != names.end(); ++it)
        if (it.value() == role)
            return it.key();
    // An unknown name gives 0, which is Qt::DisplayRole.
    return 0;
}

bool SortFilterProxyModel::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const {
    const QRegExp rx = filterRegExp();
    if (rx.isEmpty())
        return true;
    QAbstractItemModel* model = sourceModel();
    if (!model)
        return true;
    const QByteArray role = filterRole();
    // The filter role is Qt::DisplayRole until set. A StateModel has no name for it, so the name
    // is empty and a match in any role accepts the row.
    if (role.isEmpty()) {
        const QHash<int, QByteArray> names = roleNames();
        for (auto it = names.begin(); it != names.end(); ++it) {
            const QString text = model->data(model->index(sourceRow, 0, sourceParent), it.key()).toString();
            if (text.contains(rx))
                return true;
        }
        return false;
    }
    const QModelIndex idx = model->index(sourceRow, 0, sourceParent);
    if (!idx.isValid())
        return true;
    // The match may lie anywhere in the text: "ob" accepts "Bob". Numbers and bools are compared
    // as text, such as "42" or "true".
    return model->data(idx, roleKey(role)).toString().contains(rx);
}
