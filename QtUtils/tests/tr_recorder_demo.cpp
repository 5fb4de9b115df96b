// A program in translators' mode for the snapshot tests: a main window
// whose widgets paint their recorded texts each in a colour of its own, a
// dock, a hidden tab page, a dialog without recorded texts and a QML
// window with a visible and an invisible item. It reports on stdout what the test waits for:
//   ready MAIN QUICK           both windows exposed (X window ids)
//   exposed CLASS ID TITLE     a window shown the first time; for a status
//                              dialog, "status ID N", "button NAME X Y",
//                              "cell TABLE X Y" (global centres of the
//                              first row's cell of trList and of the first
//                              value of trGeneric) and "nf ID TEXT" for
//                              each text it found untranslatable follow
//   hidden CLASS ID            a window hidden
//   destroyed ID               a status dialog deleted
//   key KEY                    a Shift+Ctrl key press that reached a window
#include <QApplication>
#include <QDialog>
#include <QDockWidget>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QQmlEngine>
#include <QQuickView>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QStandardItemModel>
#include <QTabWidget>
#include <QTableView>
#include <QVBoxLayout>
#include <QWindow>
#include <cstdio>
#include <set>

#include "QtUtils/tr_recorder.h"
#include "QtUtils/tr_status.h"

namespace {

QString tr(const char* text) { return QCoreApplication::translate("demo", text); }

void say(const QString& line) {
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

QString centre(QWidget* w) {
    const QPoint p = w->mapToGlobal(w->rect().center());
    return QString::number(p.x()) + " " + QString::number(p.y());
}

class reporter : public QObject {
public:
    reporter(QWidget* main, QQuickView* quick) : m_main(main), m_quick(quick) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        QWindow* window = qobject_cast<QWindow*>(watched);
        if (event->type() == QEvent::Expose && window && window->isExposed() && !m_exposed.count(window)) {
            m_exposed.insert(window);
            exposed(window);
        } else if (event->type() == QEvent::Hide && window) {
            m_exposed.erase(window);
            say("hidden " + owner_class(window) + " " + QString::number(window->winId()));
        } else if (event->type() == QEvent::KeyPress && window) {
            const QKeyEvent* key = static_cast<const QKeyEvent*>(event);
            if ((key->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier)) ==
                    (Qt::ShiftModifier | Qt::ControlModifier) &&
                key->key() >= Qt::Key_A && key->key() <= Qt::Key_Z)
                say("key " + QString(QChar(key->key())));
        }
        return false;
    }

private:
    static QWidget* owner(QWindow* window) {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->windowHandle() == window)
                return w;
        return nullptr;
    }
    static QString owner_class(QWindow* window) {
        QWidget* w = owner(window);
        return w ? w->metaObject()->className() : window->metaObject()->className();
    }
    void exposed(QWindow* window) {
        QWidget* w = owner(window);
        say("exposed " + owner_class(window) + " " + QString::number(window->winId()) + " " + window->title());
        if (auto* status = qobject_cast<QtUtils::TranslationStatus*>(w)) {
            const QString id = QString::number(window->winId());
            QObject::connect(status, &QObject::destroyed, [id] { say("destroyed " + id); });
            // The number its archive is named after when all are saved.
            say("status " + QString::number(window->winId()) + " " +
                QString::number(int32_t(uint32_t(reinterpret_cast<uintptr_t>(status)))));
            for (QPushButton* b : {status->ui.newTranslation, status->ui.saveAll, status->ui.saveDump})
                say("button " + b->objectName() + " " + centre(b));
            for (QTableWidget* table : {status->ui.trList, status->ui.trGeneric}) {
                QTableWidgetItem* item = table->item(0, table == status->ui.trList ? 0 : 1);
                if (item)
                    say("cell " + table->objectName() + " " +
                        QString::number(table->viewport()->mapToGlobal(table->visualItemRect(item).center()).x()) +
                        " " +
                        QString::number(table->viewport()->mapToGlobal(table->visualItemRect(item).center()).y()));
            }
            for (const QString& text : status->not_found)
                say("nf " + QString::number(window->winId()) + " " + text);
        }
        if ((w == m_main || window == m_quick) && m_exposed.count(m_main->windowHandle()) &&
            m_exposed.count(m_quick))
            say("ready " + QString::number(m_main->winId()) + " " + QString::number(m_quick->winId()));
    }

    QWidget* m_main;
    QQuickView* m_quick;
    std::set<QWindow*> m_exposed;
};

const char* const quick_page = R"(
import QtQuick 2.0
Rectangle {
    width: 300; height: 200; color: "white"
    Text { x: 20; y: 30; text: qsTr("Quick visible"); color: "#00c8c8"; font.pixelSize: 24; font.bold: true }
    Text { x: 20; y: 100; visible: false; text: qsTr("Quick hidden"); color: "#c800c8" }
    Item {
        x: 10; y: 120
        Text { x: 10; y: 5; text: qsTr("Quick nested"); color: "#c8c800"; font.pixelSize: 24; font.bold: true }
    }
}
)";

}  // namespace

int main(int argc, char** argv) {
    QApplication::setStyle("Fusion");
    QApplication app(argc, argv);
    QFont font = app.font();
    font.setPixelSize(20);
    font.setBold(true);
    app.setFont(font);

    tovu::translation_recorder::header header;
    header.module_name = "Demo";
    header.platform = "linux";
    QtUtils::TranslationRecorder::context_table contexts;
    contexts["demo"].importance = "low";

    QMainWindow main;
    QQuickView quick;
    // Installed before the recorder, so it sees what the recorder lets pass.
    reporter report(&main, &quick);
    app.installEventFilter(&report);
    QtUtils::enableTranslationRecorder(header, contexts);

    main.setWindowTitle(tr("Demo window"));
    main.setStyleSheet(
        "QMenuBar { color: rgb(0,0,220); }"
        "QLabel#two { color: rgb(220,0,0); }"
        "QGroupBox { color: rgb(0,160,0); font-size: 12px; }"
        "QDockWidget { color: rgb(160,80,0); }"
        "QHeaderView::section:horizontal { color: rgb(120,0,160); }");
    QMenu* file = main.menuBar()->addMenu(tr("&File"));
    file->addAction(tr("Quit"))->setShortcut(QKeySequence(tr("Ctrl+Q")));
    main.menuBar()->addMenu(tr("&Edit"));

    QWidget* central = new QWidget;
    QVBoxLayout* layout = new QVBoxLayout(central);
    QLabel* two = new QLabel(tr("[]Alpha") + " " + tr("[]Beta"));
    two->setObjectName("two");
    layout->addWidget(two);
    QTableView* table = new QTableView;
    QStandardItemModel* model = new QStandardItemModel(3, 2, table);
    model->setHorizontalHeaderLabels({tr("Name"), tr("Value")});
    QStandardItem* cell = new QStandardItem(tr("Cell one"));
    cell->setForeground(QColor(0, 120, 220));
    model->setItem(1, 0, cell);
    cell = new QStandardItem(tr("Cell two"));
    cell->setForeground(QColor(220, 0, 160));
    model->setItem(2, 1, cell);
    table->setModel(model);
    table->setFixedHeight(140);
    table->horizontalHeader()->setStretchLastSection(true);
    layout->addWidget(table);
    QGroupBox* group = new QGroupBox(tr("Group title"));
    group->setFixedHeight(150);
    layout->addWidget(group);
    QTabWidget* tabs = new QTabWidget;
    tabs->addTab(new QLabel("shown page"), tr("First tab"));
    QLabel* hidden = new QLabel(tr("Hidden page text"));
    hidden->setToolTip(tr("Hidden page tip"));
    tabs->addTab(hidden, tr("Second tab"));
    layout->addWidget(tabs);
    main.setCentralWidget(central);
    QDockWidget* dock = new QDockWidget(tr("Dock title"));
    dock->setFeatures(QDockWidget::NoDockWidgetFeatures);
    dock->setWidget(new QLabel("dock body"));
    main.addDockWidget(Qt::RightDockWidgetArea, dock);
    main.setGeometry(0, 0, 760, 600);
    main.show();

    // A window that shows no recorded text.
    QDialog plain;
    plain.setWindowTitle("Plain");
    (new QVBoxLayout(&plain))->addWidget(new QLabel("nothing recorded"));
    plain.setGeometry(800, 700, 240, 120);
    plain.show();

    quick.setTitle(tr("Quick window"));
    QTemporaryDir folder;
    QFile page(folder.filePath("demo.qml"));
    if (!page.open(QIODevice::WriteOnly) || page.write(quick_page) < 0)
        return 1;
    page.close();
    quick.setSource(QUrl::fromLocalFile(page.fileName()));
    if (quick.status() != QQuickView::Ready) {
        say("qml failed");
        return 1;
    }
    quick.setPosition(1100, 0);
    quick.show();
    return app.exec();
}
