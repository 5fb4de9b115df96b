// The form of the translation status dialog, laid out as a generated form
// would be: its texts go through the application's translator under the
// form's own context.
#pragma once

#include <QAbstractItemView>
#include <QCoreApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSpacerItem>
#include <QSplitter>
#include <QTableWidget>
#include <QVBoxLayout>

// Holds plain pointers to the form's widgets, which have no value until setupUi() runs. The dialog
// owns the widgets through Qt's parent chain, so nothing is deleted here.
class Ui_QtUtilsTrStatus {
public:
    QVBoxLayout* vboxLayout;
    QSplitter* splitter_2;
    QSplitter* splitter;
    QWidget* layoutWidget;
    QVBoxLayout* vboxLayout1;
    QTableWidget* trList;
    QTableWidget* trGeneric;
    QScrollArea* scrollArea;
    QWidget* scrollAreaWidgetContents;
    QVBoxLayout* vboxLayout2;
    QLabel* image;
    QPlainTextEdit* status;
    QHBoxLayout* hboxLayout;
    QSpacerItem* spacerItem;
    QPushButton* newTranslation;
    QPushButton* saveAll;
    QPushButton* saveDump;

    void setupUi(QDialog* dialog) {
        if (dialog->objectName().isEmpty())
            dialog->setObjectName(QString::fromUtf8("QtUtilsTrStatus"));
        dialog->resize(840, 529);
        vboxLayout = new QVBoxLayout(dialog);
        vboxLayout->setObjectName(QString::fromUtf8("vboxLayout"));
        splitter_2 = new QSplitter(dialog);
        splitter_2->setObjectName(QString::fromUtf8("splitter_2"));
        splitter_2->setOrientation(Qt::Vertical);
        splitter = new QSplitter(splitter_2);
        splitter->setObjectName(QString::fromUtf8("splitter"));
        splitter->setOrientation(Qt::Horizontal);
        layoutWidget = new QWidget(splitter);
        layoutWidget->setObjectName(QString::fromUtf8("layoutWidget"));
        vboxLayout1 = new QVBoxLayout(layoutWidget);
        vboxLayout1->setObjectName(QString::fromUtf8("vboxLayout1"));
        vboxLayout1->setContentsMargins(0, 0, 0, 0);
        // The 7 columns must agree with list_headers in retranslateUi() and with the columns array
        // in TranslationStatus::update_visual().
        trList = table(layoutWidget, "trList", 7);
        // Cells cannot be edited, but a double click is still signalled and opens the dialog's
        // menu.
        trList->setEditTriggers(QAbstractItemView::NoEditTriggers);
        vboxLayout1->addWidget(trList);
        trGeneric = table(layoutWidget, "trGeneric", 2);
        // A double click edits a cell here, and the finished edit reaches
        // TranslationStatus::itemChanged().
        trGeneric->setEditTriggers(QAbstractItemView::DoubleClicked);
        vboxLayout1->addWidget(trGeneric);
        splitter->addWidget(layoutWidget);
        scrollArea = new QScrollArea(splitter);
        scrollArea->setObjectName(QString::fromUtf8("scrollArea"));
        // The contents widget fills the area when the picture is small; a larger picture keeps its
        // size and gets scroll bars.
        scrollArea->setWidgetResizable(true);
        scrollAreaWidgetContents = new QWidget();
        scrollAreaWidgetContents->setObjectName(QString::fromUtf8("scrollAreaWidgetContents"));
        vboxLayout2 = new QVBoxLayout(scrollAreaWidgetContents);
        vboxLayout2->setObjectName(QString::fromUtf8("vboxLayout2"));
        image = new QLabel(scrollAreaWidgetContents);
        image->setObjectName(QString::fromUtf8("image"));
        // The picture has to start at the label's top left corner: the marker uses picture
        // coordinates inside the label, and a centred picture would shift away from it.
        image->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignTop);
        vboxLayout2->addWidget(image);
        scrollArea->setWidget(scrollAreaWidgetContents);
        splitter->addWidget(scrollArea);
        splitter_2->addWidget(splitter);
        status = new QPlainTextEdit(splitter_2);
        status->setObjectName(QString::fromUtf8("status"));
        splitter_2->addWidget(status);
        vboxLayout->addWidget(splitter_2);
        hboxLayout = new QHBoxLayout();
        hboxLayout->setObjectName(QString::fromUtf8("hboxLayout"));
        // The expanding spacer takes the spare width and keeps the buttons at the right edge.
        spacerItem = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
        hboxLayout->addItem(spacerItem);
        // This button has no slot named after it; the TranslationStatus constructor connects it,
        // and only when there is a recorder.
        newTranslation = button(dialog, "newTranslation");
        hboxLayout->addWidget(newTranslation);
        saveAll = button(dialog, "saveAll");
        hboxLayout->addWidget(saveAll);
        saveDump = button(dialog, "saveDump");
        // Enter in the dialog presses this button unless another auto-default button has the
        // focus.
        saveDump->setDefault(true);
        hboxLayout->addWidget(saveDump);
        vboxLayout->addLayout(hboxLayout);

        // Needs the tables and buttons to exist, since it writes into their header items and
        // labels.
        retranslateUi(dialog);
        // Comes last because it searches the dialog's children by object name: saveDump's clicked
        // signal is tied to on_saveDump_clicked, saveAll's to on_saveAll_clicked. A child added or
        // named later would not be connected.
        QMetaObject::connectSlotsByName(dialog);
    }

    // Sets only texts and creates nothing, so it can run again after a language change.
    void retranslateUi(QDialog* dialog) {
        dialog->setWindowTitle(tr("Translation status"));
        const char* list_headers[] = {"CString", "Status", "Output", "Context", "For translator", "Comment", "Alias"};
        // The position in list_headers is the column number, so a new order here needs the same
        // order where the rows are filled.
        for (int i = 0; i < 7; ++i) trList->horizontalHeaderItem(i)->setText(tr(list_headers[i]));
        trGeneric->horizontalHeaderItem(0)->setText(tr("Name"));
        trGeneric->horizontalHeaderItem(1)->setText(tr("Value"));
        newTranslation->setText(tr("New From Clipboard"));
        saveAll->setText(tr("Save &All"));
        saveDump->setText(tr("&Save"));
    }

private:
    // Looks the text up under the form's own context at each call, and gives back the source text
    // when there is no translation.
    static QString tr(const char* text) { return QCoreApplication::translate("QtUtilsTrStatus", text, nullptr); }
    static QTableWidget* table(QWidget* parent, const char* name, int columns) {
        QTableWidget* t = new QTableWidget(parent);
        t->setObjectName(QString::fromUtf8(name));
        t->setColumnCount(columns);
        // A new column has no header item, and horizontalHeaderItem() would return null; these
        // empty ones let retranslateUi() set the text directly.
        for (int i = 0; i < columns; ++i) t->setHorizontalHeaderItem(i, new QTableWidgetItem());
        t->setAlternatingRowColors(true);
        // Together with row selection this allows one selected row at most, which
        // TranslationStatus::selectionChanged() relies on.
        t->setSelectionMode(QAbstractItemView::SingleSelection);
        t->setSelectionBehavior(QAbstractItemView::SelectRows);
        return t;
    }
    // The label is left empty for retranslateUi(); the object name is what the automatic slot
    // connection matches.
    static QPushButton* button(QWidget* parent, const char* name) {
        QPushButton* b = new QPushButton(parent);
        b->setObjectName(QString::fromUtf8(name));
        return b;
    }
};
