#include "qml_velmora/qtdialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QIcon>
#include <QMetaObject>
#include <QRegularExpression>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace vorq_qtdialog {

namespace {

// Searched in this order, for the arguments and for the answer alike.
const struct {
    const char* name;
    QMessageBox::StandardButton button;
} k_buttons[] = {
    {"Ok", QMessageBox::Ok},
    {"Open", QMessageBox::Open},
    {"Save", QMessageBox::Save},
    {"Cancel", QMessageBox::Cancel},
    {"Close", QMessageBox::Close},
    {"Discard", QMessageBox::Discard},
    {"Apply", QMessageBox::Apply},
    {"Reset", QMessageBox::Reset},
    {"RestoreDefaults", QMessageBox::RestoreDefaults},
    {"Help", QMessageBox::Help},
    {"SaveAll", QMessageBox::SaveAll},
    {"Yes", QMessageBox::Yes},
    {"YesToAll", QMessageBox::YesToAll},
    {"No", QMessageBox::No},
    {"NoToAll", QMessageBox::NoToAll},
    {"Abort", QMessageBox::Abort},
    {"Retry", QMessageBox::Retry},
    {"Ignore", QMessageBox::Ignore},
    {"NoButton", QMessageBox::NoButton},
};

QMessageBox::StandardButton button_of(const QString& name) {
    for (const auto& b : k_buttons)
        if (name == QLatin1String(b.name)) return b.button;
    return QMessageBox::NoButton;
}

bool g_translate = false;

class RunDialog : public QObject {
    Q_OBJECT
public:
    explicit RunDialog(const request& r) : m_request(r) {}

public slots:
    void run() {
        std::unique_ptr<QMessageBox> box(make_box(m_request));
        const int result = box->exec();
        const QByteArray name = button_name(result).toUtf8();
        fprintf(stdout, "%s\n", name.constData());
        fflush(stdout);
        QCoreApplication::quit();
    }

private:
    request m_request;
};

}  // namespace

request parse(const QStringList& arguments, bool translate) {
    // Whole arguments: a newline inside one belongs to its value.
    const auto whole = [](const char* pattern) {
        return QRegularExpression(QRegularExpression::anchoredPattern(QLatin1String(pattern)),
                                  QRegularExpression::DotMatchesEverythingOption);
    };
    static const QRegularExpression text = whole("text=(.*)"), html = whole("textHtml=(.*)"),
                                    title = whole("title=(.*)"), window_icon = whole("windowIcon=(.*)"),
                                    type = whole("type=(.*)"), buttons = whole("buttons=(.*)"),
                                    default_button = whole("defaultButton=(.*)"),
                                    button_text = whole("buttonText=([^:]+):(.*)");
    const auto tr = [translate](const QString& source) {
        return translate ? QCoreApplication::translate("qtdialog", source.toUtf8().constData()) : source;
    };
    request r;
    for (const QString& a : arguments) {
        QRegularExpressionMatch m;
        const auto matches = [&](const QRegularExpression& re) {
            m = re.match(a);
            return m.hasMatch();
        };
        if (matches(text)) {
            r.text = tr(m.captured(1));
        } else if (matches(html)) {
            r.rich_text = tr(m.captured(1));
        } else if (matches(title)) {
            r.title = tr(m.captured(1));
        } else if (matches(window_icon)) {
            r.window_icon = m.captured(1);
        } else if (matches(type)) {
            const QString t = m.captured(1);
            if (t == "information") r.icon = QMessageBox::Information;
            else if (t == "warning") r.icon = QMessageBox::Warning;
            else if (t == "critical") r.icon = QMessageBox::Critical;
            else if (t == "question") r.icon = QMessageBox::Question;
        } else if (matches(buttons)) {
            r.buttons = QMessageBox::NoButton;
            for (const QString& name : m.captured(1).split(',')) r.buttons |= button_of(name);
        } else if (matches(default_button)) {
            r.default_button = button_of(m.captured(1));
        } else if (matches(button_text)) {
            r.labels[button_of(m.captured(1))] = tr(m.captured(2));
        }
    }
    return r;
}

QMessageBox* make_box(const request& r) {
    QMessageBox* box = new QMessageBox();
    box->setWindowTitle(r.title);
    if (!r.rich_text.isEmpty()) {
        box->setTextFormat(Qt::RichText);
        box->setText(r.rich_text);
    } else {
        box->setTextFormat(Qt::PlainText);
        box->setText(r.text);
    }
    box->setIcon(r.icon);
    box->setStandardButtons(r.buttons);
    box->setDefaultButton(r.default_button);
    // QMap keeps the buttons in the order of their values.
    for (auto it = r.labels.begin(); it != r.labels.end(); ++it)
        if (QAbstractButton* b = box->button(it.key())) b->setText(it.value());
    return box;
}

QString button_name(int result) {
    for (const auto& b : k_buttons)
        if (int(b.button) == result) return QLatin1String(b.name);
    return QStringLiteral("NoButton");
}

bool run(int& exit_code, int argc, char** argv, const char* switch_text, bool use_running_app) {
    if (argc < 2 || strcmp(argv[1], switch_text) != 0) return false;
    std::vector<std::string> copies;
    copies.emplace_back(argv[0]);
    for (int i = 2; i < argc; ++i) copies.emplace_back(argv[i]);
    std::vector<char*> args;
    for (std::string& c : copies) args.push_back(&c[0]);
    args.push_back(nullptr);
    g_translate = use_running_app;
    vorq_qtdialog_main(int(copies.size()), args.data());
    exit_code = 0;
    return true;
}

}  // namespace vorq_qtdialog

int vorq_qtdialog_main(int argc, char** argv) {
    std::unique_ptr<QApplication> own;
    if (!vorq_qtdialog::g_translate) own.reset(new QApplication(argc, argv));
    QStringList arguments;
    for (int i = 1; i < argc; ++i) arguments.push_back(QString::fromUtf8(argv[i]));
    const vorq_qtdialog::request r = vorq_qtdialog::parse(arguments, vorq_qtdialog::g_translate);
    if (!r.window_icon.isEmpty()) QApplication::setWindowIcon(QIcon(r.window_icon));
    vorq_qtdialog::RunDialog dialog(r);
    QMetaObject::invokeMethod(&dialog, "run", Qt::QueuedConnection);
    QCoreApplication::exec();
    return 0;
}

#include "qtdialog.moc"
