// Two small QML types: "VorqTimer" counts elapsed wall-clock seconds from an
// offset the page gives, and "VorqStateCounter" publishes in the state tree
// whether at least one item names a path (true while one does).
#pragma once

#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <cstdint>
#include <memory>
#include <string>

#include "common/plugin_client.h"

class VorqTimer : public QObject {
    Q_OBJECT
    Q_PROPERTY(int since READ since NOTIFY sinceChanged)
    Q_PROPERTY(bool running READ running WRITE setRunning)
public:
    explicit VorqTimer(QObject* parent = nullptr);
    ~VorqTimer() override;

    int since() const { return m_since; }
    bool running() const { return m_timer_id != 0; }
    void setRunning(bool run);

    Q_INVOKABLE void offset(qulonglong off);
    Q_INVOKABLE void stop();
    Q_INVOKABLE void start(qulonglong off);
    Q_INVOKABLE void start();

    // The clock the timer reads, in whole seconds; tests replace it.
    static int64_t (*clock)();

signals:
    void sinceChanged(int snc);
    void runningChanged();

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    int64_t m_reference;
    int m_since = 0;
    int m_timer_id = 0;
};

class VorqCounter : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(QString path READ path WRITE setPath)
public:
    explicit VorqCounter(QObject* parent = nullptr);
    ~VorqCounter() override;

    QString path() const;
    void setPath(const QString& path);

    void classBegin() override;
    void componentComplete() override;

private:
    void apply(const std::string& path);

    std::string m_path;
    std::unique_ptr<plugin::state_counter> m_publisher;
    bool m_complete = false;
};
