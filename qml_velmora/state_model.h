// List models for QML views over the state tree: "VorqStateModel" turns the
// members of an object node, or the elements of an array node, into rows
// whose columns are declared as "VorqStateRole" children, follows the node
// with fine-grained row changes, and orders rows by its key roles;
// "SortFilterProxyModel" filters and sorts another model by role names.
#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QQmlListProperty>
#include <QQmlParserStatus>
#include <QSortFilterProxyModel>
#include <QVariant>
#include <QVector>
#include <string>
#include <vector>

#include "tovu-rpt/refc.h"

class ModelStateNotify;

// One column of a StateModel: the path to look up inside each element, the name delegates use for
// it, and how the value is read. A changed query or type is used from the model's next read.
class StateRole : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY queryChanged)
    Q_PROPERTY(bool isKey READ isKey WRITE setIsKey NOTIFY isKeyChanged)
    Q_PROPERTY(ValueType type READ type WRITE setType NOTIFY typeChanged)
public:
    // Auto reads as String.
    enum ValueType { ValueTypeAuto = 0, ValueTypeString = 1, ValueTypeBool = 2, ValueTypeNumber = 3 };
    Q_ENUM(ValueType)

    explicit StateRole(QObject* parent = nullptr) : QObject(parent) {}

    QString name() const { return m_name; }
    void setName(const QString& name);
    QString query() const { return m_query; }
    // A role without a name is named after its query.
    void setQuery(const QString& query);
    bool isKey() const { return m_is_key; }
    void setIsKey(bool key);
    ValueType type() const { return m_type; }
    void setType(ValueType type);

    const std::string& query_text() const { return m_query_text; }

signals:
    void nameChanged();
    void queryChanged();
    void isKeyChanged();
    void typeChanged();

private:
    // The query as UTF-8, kept so that a read does not convert it again for each row.
    std::string m_query_text;
    QString m_name;
    QString m_query;
    bool m_is_key = false;
    ValueType m_type = ValueTypeAuto;
};

// The rows are a snapshot: reloadData alone changes them, and the views are served from it between
// reads. Loading and following changes belong to the GUI thread, and check_thread stops the
// process when they run elsewhere.
class StateModel : public QAbstractListModel, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    Q_CLASSINFO("DefaultProperty", "roles")
    Q_PROPERTY(QQmlListProperty<StateRole> roles READ roles)
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY queryChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(int delay READ delay WRITE setDelay NOTIFY delayChanged)
    Q_PROPERTY(SortOrder sortOrder READ sortOrder WRITE setSortOrder NOTIFY sortOrderChanged)
public:
    enum SortOrder { SortAscending = 0, SortDescending = 1 };
    Q_ENUM(SortOrder)

    explicit StateModel(QObject* parent = nullptr);
    ~StateModel() override;

    QQmlListProperty<StateRole> roles();
    QString query() const { return m_query; }
    void setQuery(const QString& query);
    int count() const { return m_rows.size(); }
    int delay() const { return m_delay; }
    // Kept within 10 ... 10000 ms.
    void setDelay(int ms);
    SortOrder sortOrder() const { return m_sort_order; }
    // Takes effect at the next reload.
    void setSortOrder(SortOrder order);

    QModelIndex index(int row, int column = 0, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex sibling(int row, int column, const QModelIndex& idx) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Nothing to prepare: the setters work before completion, and componentComplete does the first
    // load.
    void classBegin() override {}
    void componentComplete() override;

    // The sort key of one role's value, as rows are ordered by it.
    static std::string number_key(long long n);

signals:
    void delayChanged();
    void queryChanged();
    // Sent after the merge is finished, so a handler reads the final count.
    void countChanged();
    void sortOrderChanged();
    // Sent at most once per read, and not at all when the node gave the same rows again.
    void contentChanged();

public slots:
    // Subscribes anew and then reads; needed when the query changes. reloadData reads again under
    // the existing subscription.
    void reload();
    // Called by name through the meta-object system, so it must stay a slot with this exact name
    // and parameter; a mismatch shows only at run time.
    void dataCh(void* p);
    void reloadData();

private:
    // Static because QQmlListProperty takes plain function pointers; each finds its model through
    // list->data.
    static void role_append(QQmlListProperty<StateRole>* list, StateRole* role);
    static int role_count(QQmlListProperty<StateRole>* list);
    static StateRole* role_at(QQmlListProperty<StateRole>* list, int i);
    static void role_clear(QQmlListProperty<StateRole>* list);
    void drop_sink();

    QString m_query;
    // Null until the first reload after completion; from then on, the subscription whose calls
    // dataCh accepts.
    tovu::refc_obj<ModelStateNotify> m_sink;
    bool m_complete = false;
    // One inner vector per row, with one value per role in the order of m_all_roles.
    QList<QVector<QVariant>> m_rows;
    // Milliseconds between a reported change and the read that follows it.
    int m_delay = 200;
    QList<StateRole*> m_role_list;
    // The same roles as m_role_list in the same order; a role's place here is its column in m_rows
    // and its offset from Qt::UserRole.
    std::vector<StateRole*> m_all_roles;
    // The order here is the order of comparison: a later role decides only between rows whose
    // earlier keys are equal.
    std::vector<StateRole*> m_key_roles;
    SortOrder m_sort_order = SortAscending;
};

// Lets QML name roles by text where Qt's proxy takes numbers. The setters translate a name through
// the source's roleNames() and the getters translate it back.
class SortFilterProxyModel : public QSortFilterProxyModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(QObject* source READ source WRITE setSource)
    Q_PROPERTY(QByteArray sortRole READ sortRole WRITE setSortRole)
    Q_PROPERTY(Qt::SortOrder sortOrder READ sortOrder WRITE setSortOrder)
    Q_PROPERTY(QByteArray filterRole READ filterRole WRITE setFilterRole)
    Q_PROPERTY(QString filterString READ filterString WRITE setFilterString)
    Q_PROPERTY(FilterSyntax filterSyntax READ filterSyntax WRITE setFilterSyntax)
public:
    // The values must stay equal to those of QRegExp::PatternSyntax, because the accessors cast
    // between the two.
    enum FilterSyntax { RegExp = 0, Wildcard = 1, FixedString = 2 };
    Q_ENUM(FilterSyntax)

    explicit SortFilterProxyModel(QObject* parent = nullptr);

    int count() const;
    QObject* source() const;
    void setSource(QObject* source);
    QByteArray sortRole() const;
    void setSortRole(const QByteArray& role);
    void setSortOrder(Qt::SortOrder order);
    QByteArray filterRole() const;
    void setFilterRole(const QByteArray& role);
    QString filterString() const;
    void setFilterString(const QString& filter);
    FilterSyntax filterSyntax() const;
    void setFilterSyntax(FilterSyntax syntax);

    QHash<int, QByteArray> roleNames() const override;

signals:
    // Follows the proxy's own row insertions and removals, so a changed filter that hides or shows
    // rows reports it too.
    void countChanged();

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

private:
    // The number of the role with this name, found by searching the source's role names.
    int roleKey(const QByteArray& role) const;
};
