/*
 * Shows message boxes over a page's window one at a time, without blocking the caller. Options
 * from a page go through showMessageBox to a bridge object, which builds the box and later turns
 * its result into the page's answer; raiseMessageBox builds a box from plain arguments instead.
 * Both put the box in m_box_queue, and peekMessageBox, posted to the event loop, shows the next
 * one only while m_current_box is null.
 */
#include "qml_velmora/message_boxes.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QJSValue>
#include <QPushButton>
#include <QMessageBox>
#include <QQmlEngine>
#include <QWindow>
#include <map>

#include "common/configuration.h"
#include "common/session.h"
#include "qml_velmora/qml_files.h"

namespace {

const std::map<QString, QMessageBox::StandardButton>& strings_to_buttons() {
    static const std::map<QString, QMessageBox::StandardButton> table = {
        {"ok", QMessageBox::Ok},       {"cancel", QMessageBox::Cancel},   {"close", QMessageBox::Close},
        {"ignore", QMessageBox::Ignore}, {"retry", QMessageBox::Retry},   {"save", QMessageBox::Save},
        {"saveall", QMessageBox::SaveAll}, {"yes", QMessageBox::Yes},     {"no", QMessageBox::No},
        {"yall", QMessageBox::YesToAll}, {"nall", QMessageBox::NoToAll},
    };
    return table;
}

QString translated(const QString& source) {
    const std::string text = velmora::get_translator().translate("main", source.toUtf8().toStdString());
    return QString::fromUtf8(text.data(), int(text.size()));
}

QString product_name() {
    const std::string name = velmora::configuration_simple("config")->get("platform_info.product");
    return QString::fromUtf8(name.data(), int(name.size()));
}

// Tells a request to show the next box from a box's result, as peekMessageBox takes both through
// one int. Standard button codes are positive, so none equals it.
const int k_show_next = -256;

}  // namespace

namespace velmora_qml {

void place_box(QMessageBox* box, QWindow* parent) {
    if (!parent) return;
    // Makes Qt create the native window; until then windowHandle() can be null, with nothing to
    // tie to the parent.
    box->winId();
    if (QWindow* own = box->windowHandle()) own->setTransientParent(parent);
    box->setWindowModality(Qt::WindowModal);
    if (!parent->isVisible()) return;
    const QRect g = parent->geometry();
    const QSize size = box->minimumSizeHint();
    // The minimum size hint stands for the size of a box not yet shown. A parent at left 100 and
    // 800 wide with a box 300 wide gives 100 + 250 = 350.
    box->move(g.left() + (g.width() - size.width()) / 2, g.top() + (g.height() - size.height()) / 2);
}

}  // namespace velmora_qml

MessageBoxHelperToJS::MessageBoxHelperToJS(const QVariantMap& options) : m_options(options) {}

QString MessageBoxHelperToJS::tag() const { return m_options.value("tag").toString(); }

QMessageBox* MessageBoxHelperToJS::prepare(QWindow* parent) {
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
    if (m_options.contains("buttons")) {
        // Names outside the table are skipped: "yes|no|maybe" gives Yes and No. Without the option
        // the box gets Ok.
        buttons = QMessageBox::NoButton;
        for (const QString& name : m_options.value("buttons").toString().split('|', Qt::SkipEmptyParts)) {
            auto it = strings_to_buttons().find(name);
            if (it != strings_to_buttons().end()) buttons |= it->second;
        }
    }
    // A translated title wins over a plain one, and the product name fills in when the page gives
    // neither.
    QString title = m_options.value("title").toString();
    if (title.isEmpty()) title = product_name();
    const QString title_tr = m_options.value("title_tr").toString();
    if (!title_tr.isEmpty()) title = translated(title_tr);
    QString text = m_options.value("text").toString();
    const QString text_tr = m_options.value("text_tr").toString();
    if (!text_tr.isEmpty()) text = translated(text_tr);

    QMessageBox* box = new QMessageBox(QMessageBox::NoIcon, title, text, buttons, nullptr,
                                       Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    box->setAttribute(Qt::WA_DeleteOnClose);
    const QVariantMap labels = m_options.value("titlesForButtons").toMap();
    for (auto it = labels.begin(); it != labels.end(); ++it) {
        auto found = strings_to_buttons().find(it.key());
        if (found == strings_to_buttons().end()) continue;
        if (QAbstractButton* b = box->button(found->second)) b->setText(it.value().toString());
    }
    if (m_options.contains("checkbox")) {
        QCheckBox* check = new QCheckBox(m_options.value("checkbox").toString(), box);
        check->setChecked(m_options.contains("checkbox_value") && m_options.value("checkbox_value").toBool());
        box->setCheckBox(check);
    }
    if (parent && parent->isVisible()) velmora_qml::place_box(box, parent);
    m_box = box;
    // Connected before peekMessageBox connects to the same signal, so the page has its answer
    // before the window lets go of the box.
    connect(box, &QMessageBox::finished, this, &MessageBoxHelperToJS::finished);
    return box;
}

void MessageBoxHelperToJS::finished(int result) {
    if (!m_box) return;
    QMessageBox* box = m_box;
    m_box = nullptr;
    QVariantMap answer;
    for (const auto& entry : strings_to_buttons()) {
        // A result that matches no button leaves the answer empty, yet msgDone is still emitted.
        // For Yes, actionsForButtons {"yes": "go"} answers "go"; without that entry the answer is
        // "yes".
        if (int(entry.second) != result) continue;
        const QVariantMap actions = m_options.value("actionsForButtons").toMap();
        answer["action"] = actions.contains(entry.first) ? actions.value(entry.first).toString() : entry.first;
        // The state travels as text, so a page must compare it with "true": the text "false"
        // counts as true in a JavaScript condition.
        if (QCheckBox* check = box->checkBox()) answer["checkbox"] = check->isChecked() ? "true" : "false";
        break;
    }
    emit msgDone(answer);
    disconnect(this, &MessageBoxHelperToJS::msgDone, nullptr, nullptr);
    // Nothing answers twice: the page's reference is all that keeps it.
    deleteLater();
}

QVariant VorqQuickView::showMessageBox(QVariant options, QVariant parentWnd) {
    QWindow* placement = this;
    auto visible_view = [](QObject* o) -> QWindow* {
        VorqQuickView* v = qobject_cast<VorqQuickView*>(o);
        return v && v->isVisible() ? v : nullptr;
    };
    // The page's window can come as a JavaScript value or as an object pointer. One that is null,
    // hidden or of another class leaves the box over this window.
    if (parentWnd.canConvert<QJSValue>() && parentWnd.value<QJSValue>().isQObject()) {
        if (QWindow* w = visible_view(parentWnd.value<QJSValue>().toQObject())) placement = w;
    } else if (parentWnd.canConvert<QObject*>() && parentWnd.value<QObject*>()) {
        if (QWindow* w = visible_view(parentWnd.value<QObject*>())) placement = w;
    }
    if (options.canConvert<QJSValue>()) options = options.value<QJSValue>().toVariant();
    if (options.userType() != QMetaType::QVariantMap) return QVariant();
    MessageBoxHelperToJS* bridge = new MessageBoxHelperToJS(options.toMap());
    // Freed once it has answered, not by the page's garbage collector.
    QQmlEngine::setObjectOwnership(bridge, QQmlEngine::CppOwnership);
    QMessageBox* box = bridge->prepare(placement);
    queueMessageBox(box);
    // Setting the tag after queueing is early enough, because the box is shown by a posted call.
    if (!bridge->tag().isEmpty()) m_box_tags[box] = bridge->tag();
    return QVariant::fromValue(static_cast<QObject*>(bridge));
}

void VorqQuickView::raiseMessageBox(QMessageBox::Icon icon, const QString& title, const QString& text,
                                    QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton) {
    QMessageBox* box = new QMessageBox(icon, title.isEmpty() ? product_name() : title, text, QMessageBox::NoButton,
                                       nullptr, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    box->setAttribute(Qt::WA_DeleteOnClose);
    velmora_qml::place_box(box, this);
    // Standard buttons are single bits, so shifting from Ok to RestoreDefaults visits each. With
    // no default requested, the first button in the accept role becomes it; Yes and No have other
    // roles, so for that pair none is set here.
    for (unsigned b = QMessageBox::Ok; b <= QMessageBox::RestoreDefaults; b <<= 1) {
        if (!(buttons & b)) continue;
        QPushButton* added = box->addButton(static_cast<QMessageBox::StandardButton>(b));
        if (box->defaultButton()) continue;
        if (defaultButton == QMessageBox::NoButton ? box->buttonRole(added) == QMessageBox::AcceptRole
                                                   : unsigned(defaultButton) == b)
            box->setDefaultButton(added);
    }
    queueMessageBox(box);
}

bool VorqQuickView::queueMessageBox(QMessageBox* box) {
    m_box_queue.push_back(box);
    return QMetaObject::invokeMethod(this, "peekMessageBox", Qt::QueuedConnection, Q_ARG(int, k_show_next));
}

void VorqQuickView::peekMessageBox(int msg_box_return_value) {
    if (msg_box_return_value != k_show_next) {
        // A finished box arrives here with its result. The next is posted, not shown directly, so
        // that this signal's other handlers run first.
        m_box_tags.remove(m_current_box);
        m_current_box = nullptr;
        QMetaObject::invokeMethod(this, "peekMessageBox", Qt::QueuedConnection, Q_ARG(int, k_show_next));
        return;
    }
    if (m_box_queue.isEmpty() || m_current_box) return;
    QMessageBox* box = m_box_queue.takeFirst();
    // A null entry closes the window once the boxes queued before it are answered.
    if (!box) {
        QMetaObject::invokeMethod(this, "close", Qt::QueuedConnection);
        return;
    }
    m_current_box = box;
    connect(box, &QMessageBox::finished, this, &VorqQuickView::peekMessageBox);
    box->show();
}
