// The debug panel: one page per screen decoder published under
// "debug.performance.vexa", each plotting the figures the decoder sends
// through the named callback of its entry's name.
#pragma once

#include <QColor>
#include <QDialog>
#include <QRect>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tovu-rpt/netbuf.h"
#include "tovu-rpt/refc.h"
#include "tovu-rpt/threads.h"

class QTabWidget;
class debug_performance;
class session_statistics;

// The base class QWidget reaches this header through QDialog, so no separate include names it.
class CDebugGraphWidget : public QWidget {
    Q_OBJECT
public:
    struct dataSeries_t {
        QRect legend;
        std::string name;
        // Starts at 1, so it is non-zero even before the first value arrives.
        int largest = 1;
        std::deque<int> values;
        QColor colour = Qt::black;
    };

    explicit CDebugGraphWidget(int count, QWidget* parent = nullptr);
    int addDataSeries(const std::string& name);
    void addSeriesValue(int index, int value);
    void setSeriesColor(int index, const QColor& colour);
    // For tests: the series as they are now.
    std::vector<dataSeries_t> series() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    // Mutable, so that the const series() can lock it too; recursive, so a method holding it may
    // call another that takes it.
    mutable tovu::rec_mutex m_lock;
    std::vector<dataSeries_t> m_series;
    // Keyed by series name rather than index, so two series of the same name share one entry.
    std::set<std::string> m_hidden;
};

class CDebugPanelVexaDecode : public QWidget {
    Q_OBJECT
public:
    explicit CDebugPanelVexaDecode(QWidget* parent);
    // Declared here and defined elsewhere because m_sink refers to a class this header only
    // declares.
    ~CDebugPanelVexaDecode() override;
    void add_vexa(const std::string& name, const std::string& text);
    QTabWidget* tabs() const { return m_tabs; }
    CDebugGraphWidget* graph(const std::string& name) const;

public slots:
    // A queued connection to this slot needs both argument types known to Qt's meta-type system.
    void add_values(const std::string& name, const netbuf& nb);

private:
    // Holds plain pointers: erasing an entry deletes neither the page nor its graph.
    struct page_t {
        QWidget* page;
        CDebugGraphWidget* graph;
        std::map<std::string, int> figures;
    };
    QTabWidget* m_tabs;
    // A std::map keeps references to existing entries valid while further pages are added.
    std::map<std::string, page_t> m_pages;
    tovu::refc_obj<session_statistics> m_sink;
};

class CDebugPanelDialog : public QDialog {
    Q_OBJECT
public:
    explicit CDebugPanelDialog(QWidget* parent);
    ~CDebugPanelDialog() override;
    static void showDebugPanel(QWidget* parent);
    // The open panel, null when closed; GUI thread only.
    static CDebugPanelDialog* instance();
    CDebugPanelVexaDecode* vexa() const { return m_vexa; }

public slots:
    void flush_vexa();

private:
    tovu::refc_obj<debug_performance> m_sink;
    QTabWidget* m_tabs;
    CDebugPanelVexaDecode* m_vexa;
};
