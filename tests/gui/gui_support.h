// Shared pieces of the window tests: dialogs that the test answers, a data folder of its own
// for each test, and the window's widgets found by their object names.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvane_app/gui/dialogs.h"
#include "orvane_app/gui/window.h"
#include "orvane_app/settings.h"

namespace orvane::app::gui::testing {

// Answers the window's boxes as the test says and remembers every one.
class ScriptedDialogs final : public Dialogs {
public:
    struct Box {
        BoxKind kind;
        std::string text;
    };

    void show_box(BoxKind kind, const std::string& text) override { boxes.push_back({kind, text}); }
    bool ask_yes_no(const std::string& question) override {
        questions.push_back(question);
        if (yes_no.empty()) return false;
        bool answer = yes_no.front();
        yes_no.pop_front();
        return answer;
    }
    std::optional<std::string> ask_text(const std::string& prompt) override {
        prompts.push_back(prompt);
        if (while_asking) while_asking();
        if (texts.empty()) return std::nullopt;
        auto answer = texts.front();
        texts.pop_front();
        return answer;
    }

    std::vector<Box> boxes;
    std::vector<std::string> questions;
    std::vector<std::string> prompts;
    std::deque<bool> yes_no;                        // answers to questions; No when none left
    std::deque<std::optional<std::string>> texts;   // answers to text inputs; cancel when none left
    std::function<void()> while_asking;             // runs while a text input is open
};

inline const char* box_name(BoxKind kind) {
    switch (kind) {
        case BoxKind::information: return "information";
        case BoxKind::warning: return "warning";
        case BoxKind::error: return "error";
    }
    return "?";
}

// A fresh data folder ("ORVANE_HOME") for one test.
class Home {
public:
    Home() {
        if (!dir_.isValid()) qFatal("no temporary folder");
        qputenv("ORVANE_HOME", dir_.path().toUtf8());
    }
    std::filesystem::path path() const { return std::filesystem::path(dir_.path().toStdString()); }
    // The record as the window would load it now.
    AppSettings load() const { return AppSettings::load(path()); }

private:
    QTemporaryDir dir_;
};

// The widgets of the window by their object names.
template <class W>
W* widget(App& app, const char* name) {
    W* found = app.findChild<W*>(QString::fromLatin1(name));
    if (!found) qFatal("no widget %s", name);
    return found;
}

inline std::string text_of(QLabel* label) { return label->text().toStdString(); }
inline std::string colour_of(QWidget* widget) {
    QString sheet = widget->styleSheet();
    return sheet.startsWith(QLatin1String("color: ")) ? sheet.mid(7).toStdString() : std::string();
}

inline std::vector<std::string> pane_lines(App& app) {
    QString text = widget<QPlainTextEdit>(app, "details")->toPlainText();
    std::vector<std::string> lines;
    for (const QString& line : text.split(QLatin1Char('\n'))) lines.push_back(line.toStdString());
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

// Idle: every button that starts work is usable again (Sync now once the PC is paired) and
// Stop is not.
inline bool idle(App& app) {
    bool paired = false;
    {
        std::lock_guard lock(app.settings().lock());
        paired = app.settings().paired();
    }
    return !app.worker_running() && widget<QPushButton>(app, "check_tally")->isEnabled() &&
           widget<QPushButton>(app, "sync_now")->isEnabled() == paired && widget<QPushButton>(app, "pair")->isEnabled() &&
           !widget<QPushButton>(app, "stop")->isEnabled();
}

inline void set_port_text(App& app, const QString& text) {
    auto* entry = widget<QLineEdit>(app, "port");
    entry->clear();
    QTest::keyClicks(entry, text);
}

// The company boxes in box order. A box added to a window that is already visible is shown
// by a queued call, so the test gives the event loop a moment to show them before it clicks.
inline QList<QCheckBox*> shown_boxes(App& app) {
    QList<QCheckBox*> boxes = widget<QWidget>(app, "company_area")->findChildren<QCheckBox*>();
    (void)QTest::qWaitFor([&] {
        return std::all_of(boxes.begin(), boxes.end(), [](QCheckBox* box) { return box->isVisible(); });
    }, 5000);
    return boxes;
}

inline void click(App& app, const char* name) { QTest::mouseClick(widget<QPushButton>(app, name), Qt::LeftButton); }

}  // namespace orvane::app::gui::testing
