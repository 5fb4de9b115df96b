/*
 * Plots live integer figures as line graphs in a dialog, with a tab for each member of "vexa"
 * under "debug.performance" in the state tree. A change there reaches one sink, which posts to the
 * GUI executor, where the dialog reads the members again and adds the tabs it lacks. Adding a tab
 * registers a second sink under the tab's name; figures sent to that name are copied, posted to
 * the GUI thread, decoded and drawn. Both sinks are detached before they are unregistered, so a
 * call still on its way finds no widget.
 */
#include "qml_velmora/debug_panel.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QTabWidget>
#include <QVBoxLayout>
#include <cmath>

#include "tovu-rpt/clocks.h"
#include "common/plugin_abi.h"
#include "common/plugin_client.h"
#include "tovu-rpt/fut.h"
#include "qml_velmora/gui_executor.h"
#include "qml_velmora/qml_types.h"
#include "tovu-rpt/tovu_packet.h"

namespace {

// Set by the dialog's constructor and cleared by its destructor; it does not own the dialog.
CDebugPanelDialog* g_open_panel = nullptr;
// Per series. A value takes one pixel column, so this fills a graph up to 1001 pixels wide.
const size_t k_kept_values = 1000;

// Undoes the sRGB curve for each channel, then weighs them by the eye's sensitivity: black gives
// 0, white 1.
double relative_luminance(const QColor& c) {
    auto linear = [](int v) {
        const double x = v / 255.0;
        return x <= 0.03928 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(c.red()) + 0.7152 * linear(c.green()) + 0.0722 * linear(c.blue());
}

// A random colour can be nearly white, and its legend then vanishes into the
// white graph: the hue stays, darkened until it stands 4.5:1 against white.
QColor readable_on_white(QColor c) {
    // At 0.18 the contrast is (1 + 0.05) / (0.18 + 0.05), about 4.57. A grey of 200 goes through
    // 180, 162, 145 and 130 to 117, at about 0.178. The loop ends for any colour, as the integer
    // division lowers every channel above zero, even 1 to 0.
    while (relative_luminance(c) > 0.18)
        c.setRgb(c.red() * 9 / 10, c.green() * 9 / 10, c.blue() * 9 / 10, c.alpha());
    return c;
}

}  // namespace

// The sinks outlive their widgets whenever a thread still calls them. What
// they hear goes to the GUI executor with a reference to the sink, and the
// widget is looked up there, on its own thread, where it clears itself from
// the sink before it goes: no call reaches a widget being destroyed, and
// the executor's marked hand-off orders the figures for a thread sanitizer
// (a Qt queued call crosses under locks it cannot see).
// An interface of the plug-in host counted as framework handles count, so
// the host's references and ours keep the sink together.
template <class Interface>
class counted_sink : public Interface, public tovu::refc_obj_class {
public:
    int32_t add_ref() override { return m_refc.add(1); }
    int32_t release() override {
        // The decision rests on the count this very step returned; reading it again afterwards
        // could let two threads both see zero.
        const int32_t left = m_refc.add(-1);
        if (left == 0) tovu::refc_obj_default_destroy::destroy(this);
        return left;
    }
};

// Hears only that something under "vexa" changed, not what: the path is ignored and the dialog
// reads the whole entry again.
class debug_performance : public counted_sink<plugin_abi::state_notify_ifc> {
public:
    int32_t notify(xapi_in<std::string>) override {
        // Only the step from 0 to 1 posts. Three changes before the dialog gets to run count 1, 2,
        // 3 and cost one read; flush_vexa() sets the count back to 0.
        if (++m_pending != 1) return 0;
        tovu::refc_obj<debug_performance> self(this);
        tovu::pcall_(qt_gui_executor(false), [self] {
            if (CDebugPanelDialog* dialog = self->m_dialog) dialog->flush_vexa();
        });
        return 0;
    }
    // The extra count is never taken back, because without a dialog nothing calls flush_vexa().
    // Later changes therefore count from 2 up and post nothing.
    void detach() {
        ++m_pending;
        m_dialog = nullptr;
    }

    plugin::state state;
    std::atomic<int32_t> m_pending{0};
    // GUI thread only.
    CDebugPanelDialog* m_dialog = nullptr;
};

// One sink serves all tabs, told apart by the callback's name. Each call carries figures of its
// own, so unlike state changes they are not merged into one post.
class session_statistics : public counted_sink<plugin_abi::callback_ifc> {
public:
    int32_t invoke(xapi_in<std::string> name, xapi_in<netbuf> data) override {
        // The posted call may run after invoke() has returned, so it takes its own name and buffer
        // instead of the caller's arguments.
        const std::string n = name.str();
        netbuf copy;
        data.copy_to(copy);
        // Only saves a useless post. A call that passes here just before detach() is stopped by
        // the null m_page on the GUI thread.
        if (!m_attached) return 0;
        tovu::refc_obj<session_statistics> self(this);
        tovu::pcall_(qt_gui_executor(false), [self, n, copy] {
            if (CDebugPanelVexaDecode* page = self->m_page) page->add_values(n, copy);
        });
        return 0;
    }
    void detach() {
        m_attached = false;
        m_page = nullptr;
    }

    // Lets callers stop posting once the page has gone.
    std::atomic<bool> m_attached{true};
    // GUI thread only.
    CDebugPanelVexaDecode* m_page = nullptr;
};

CDebugGraphWidget::CDebugGraphWidget(int count, QWidget* parent) : QWidget(parent) {
    // Starts with count nameless series. A negative count is taken as 0, since as a size_t it
    // would become huge.
    m_series.resize(size_t(std::max(count, 0)));
    setMinimumSize(100, 35);
}

// The index returned stays good for the widget's life, as series are only ever appended. Names are
// not checked for duplicates, and two series of one name would be hidden and shown together.
int CDebugGraphWidget::addDataSeries(const std::string& name) {
    tovu::rec_lock l(m_lock);
    m_series.emplace_back();
    m_series.back().name = name;
    return int(m_series.size()) - 1;
}

void CDebugGraphWidget::addSeriesValue(int index, int value) {
    tovu::rec_lock l(m_lock);
    if (index < 0 || size_t(index) >= m_series.size()) return;
    dataSeries_t& s = m_series[size_t(index)];
    while (s.values.size() >= k_kept_values) s.values.pop_front();
    s.values.push_back(value);
    // Covers values already dropped from the front too, so the vertical scale never shrinks.
    if (value > s.largest) s.largest = value;
}

void CDebugGraphWidget::setSeriesColor(int index, const QColor& colour) {
    tovu::rec_lock l(m_lock);
    if (index >= 0 && size_t(index) < m_series.size()) m_series[size_t(index)].colour = colour;
}

// Returns a copy made under the lock, so the caller can read it while values go on arriving.
std::vector<CDebugGraphWidget::dataSeries_t> CDebugGraphWidget::series() const {
    tovu::rec_lock l(m_lock);
    return m_series;
}

// Draws in two passes, so that the legends lie over all the lines. The second pass also stores
// where each legend landed, which mousePressEvent() needs.
void CDebugGraphWidget::paintEvent(QPaintEvent*) {
    tovu::rec_lock l(m_lock);
    QPainter p(this);
    const int W = width(), H = height(), h = H - 1;
    p.fillRect(rect(), Qt::white);
    for (const dataSeries_t& s : m_series) {
        p.setPen(s.colour);
        if (m_hidden.count(s.name) || h <= 0) continue;
        // At least 1, so a series of zeros does not divide by zero.
        const int64_t scale = std::max(s.largest, 1);
        bool have = false;
        QPoint last;
        int x = W - 1;
        // Runs from the newest value at the right edge to older ones leftwards: a widget 100 wide
        // shows the last 99 values.
        for (auto it = s.values.rbegin(); it != s.values.rend() && x > 0; ++it, --x) {
            // A negative value is a gap: its column is used up, but the line joins the values on
            // either side.
            if (*it < 0) continue;
            // With H = 101 and a largest value of 50, 25 lands on row 50 and 0 on the bottom row,
            // 100. The largest itself is capped to 99 and lands on row 1. The product is taken in
            // 64 bits because a large value times the height can overflow an int.
            const int y = (H - 1) - int(std::min<int64_t>(int64_t(*it) * h / scale, h - 1));
            const QPoint at(x, y);
            if (have)
                p.drawLine(last, at);
            else
                p.drawPoint(at);
            last = at;
            have = true;
        }
    }
    QRect text = rect().adjusted(0, 1, 0, 0);
    for (dataSeries_t& s : m_series) {
        if (s.name.empty()) continue;
        // Each arg() fills the lowest place still open, so the name goes to %2 and the latest
        // value to %3: a hidden series "x" at 12 reads "- 12: x".
        const QString line = QString("%1%3: %2")
                                 .arg(m_hidden.count(s.name) ? "- " : "")
                                 .arg(QString::fromStdString(s.name))
                                 .arg(s.values.empty() ? 0 : s.values.back());
        p.setPen(s.colour);
        QRect drawn;
        p.drawText(text, Qt::AlignLeft, line, &drawn);
        s.legend = drawn;
        // The next legend starts below the height this one really took.
        text.setTop(text.top() + drawn.height());
    }
}

void CDebugGraphWidget::mousePressEvent(QMouseEvent* event) {
    tovu::rec_lock l(m_lock);
    const QPoint at = event->pos();
    for (const dataSeries_t& s : m_series) {
        if (!s.legend.contains(at)) continue;
        // A toggle: erase() returns 0 when the name was not hidden, and only then is it added.
        if (!m_hidden.erase(s.name)) m_hidden.insert(s.name);
        return;
    }
}

CDebugPanelVexaDecode::CDebugPanelVexaDecode(QWidget* parent)
    : QWidget(parent), m_tabs(new QTabWidget(this)), m_sink(new session_statistics()) {
    m_sink->m_page = this;
    QHBoxLayout* layout = new QHBoxLayout(this);
    layout->addWidget(m_tabs);
}

CDebugPanelVexaDecode::~CDebugPanelVexaDecode() {
    // Before the unregistering, so that figures arriving meanwhile are dropped.
    m_sink->detach();
    for (const auto& p : m_pages)
        plugin_abi::g_init_ifc->callback_manage(xapi_in<std::string>(p.first), m_sink.get(), false);
}

CDebugGraphWidget* CDebugPanelVexaDecode::graph(const std::string& name) const {
    auto it = m_pages.find(name);
    return it == m_pages.end() ? nullptr : it->second.graph;
}

// For a name already known nothing happens: its tooltip keeps the first text and its callback is
// not registered twice.
void CDebugPanelVexaDecode::add_vexa(const std::string& name, const std::string& text) {
    if (m_pages.count(name)) return;
    QWidget* page = new QWidget(m_tabs);
    CDebugGraphWidget* graph = new CDebugGraphWidget(0);
    graph->setToolTip(QString::fromUtf8(text.data(), int(text.size())));
    graph->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Preferred);
    QHBoxLayout* layout = new QHBoxLayout(page);
    layout->addWidget(graph);
    m_tabs->addTab(page, QString::fromUtf8(name.data(), int(name.size())));
    // Entered before the callback is registered, so the first figures find their page; the
    // destructor also goes by this map to unregister.
    m_pages[name] = page_t{page, graph, {}};
    plugin_abi::g_init_ifc->callback_manage(xapi_in<std::string>(name), m_sink.get(), true);
}

void CDebugPanelVexaDecode::add_values(const std::string& name, const netbuf& nb) {
    auto it = m_pages.find(name);
    if (it == m_pages.end()) return;
    std::map<std::string, int32_t> figures;
    try {
        // Reading consumes the buffer and nb is const, so a copy is read.
        netbuf copy(nb);
        tovu_packet<std::map<std::string, int32_t>>::pop(copy, figures);
    } catch (...) {
        // What was read before the fault is plotted.
    }
    page_t& page = it->second;
    for (const auto& f : figures) {
        // The first time a figure's name appears it gets a series and a colour; the index is kept,
        // so later values join the same line.
        auto known = page.figures.find(f.first);
        if (known == page.figures.end()) {
            const QColor colour =
                readable_on_white(QColor(tovu::rand() % 255, tovu::rand() % 255, tovu::rand() % 255, 255));
            const int index = page.graph->addDataSeries(f.first);
            known = page.figures.emplace(f.first, index).first;
            page.graph->setSeriesColor(index, colour);
        }
        page.graph->addSeriesValue(known->second, f.second);
    }
    page.graph->update();
}

CDebugPanelDialog::CDebugPanelDialog(QWidget* parent) : QDialog(parent), m_sink(new debug_performance()) {
    // Closing destroys the dialog, and the next showDebugPanel() builds a new one with empty
    // graphs.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(tr("Debug Panel"));
    setMinimumSize(640, 480);
    m_tabs = new QTabWidget(this);
    m_vexa = new CDebugPanelVexaDecode(m_tabs);
    m_tabs->addTab(m_vexa, "vexa");
    QDialogButtonBox* buttons = new QDialogButtonBox(QDialogButtonBox::Close, Qt::Horizontal, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    QVBoxLayout* layout = new QVBoxLayout(this);
    layout->addWidget(m_tabs);
    layout->addWidget(buttons);
    // The sink gets its dialog and state before it is registered, so a change reported at once can
    // already be served.
    m_sink->m_dialog = this;
    m_sink->state.state_init(velmora::gui_root_state()->sub(xapi_in<std::string>("debug.performance")));
    m_sink->state.state_notify_add("vexa", m_sink.get(), true);
    g_open_panel = this;
}

CDebugPanelDialog::~CDebugPanelDialog() {
    // From here a flush already posted finds no dialog and does nothing.
    m_sink->detach();
    m_sink->state.state_notify_del("vexa", m_sink.get());
    if (g_open_panel == this) g_open_panel = nullptr;
}

CDebugPanelDialog* CDebugPanelDialog::instance() { return g_open_panel; }

void CDebugPanelDialog::showDebugPanel(QWidget* parent) {
    // The constructor stores itself in g_open_panel, so the result is not kept here. When a dialog
    // is already open, parent is ignored.
    if (!g_open_panel) new CDebugPanelDialog(parent);
    g_open_panel->show();
}

void CDebugPanelDialog::flush_vexa() {
    // Reset before the read: a change during the read then posts another flush, whereas a reset
    // after it could lose that change.
    m_sink->m_pending = 0;
    vorqjson::element all;
    if (!m_sink->state.state_get("vexa", all) || !all.c_object()) return;
    for (const auto& member : *all.c_object()) {
        // Flattens the member into "key : value" lines for the tooltip. Tabs are only added here;
        // a member gone from the tree keeps its tab.
        std::map<std::string, std::string> values;
        vorqjson::simplify(&member.second, values);
        std::string text;
        for (const auto& v : values) text += v.first + " : " + v.second + "\n";
        m_vexa->add_vexa(member.first, text);
    }
}
