// Every message box and the text-input dialog of the window go through this one interface, so
// that tests can answer them; QtDialogs shows Qt's modal boxes.
#pragma once

#include <optional>
#include <string>

class QWidget;

namespace orvane::app::gui {

enum class BoxKind { information, warning, error };

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // A modal box with an OK button, titled APP_NAME.
    virtual void show_box(BoxKind kind, const std::string& text) = 0;
    // A yes/no question titled APP_NAME; true for Yes.
    virtual bool ask_yes_no(const std::string& question) = 0;
    // A one-line text input titled APP_NAME; nothing when the user cancels.
    virtual std::optional<std::string> ask_text(const std::string& prompt) = 0;
};

// Qt's modal boxes, owned by `parent` (centred on it); null shows them on their own.
class QtDialogs final : public Dialogs {
public:
    explicit QtDialogs(QWidget* parent = nullptr) : parent_(parent) {}
    void set_parent(QWidget* parent) { parent_ = parent; }

    void show_box(BoxKind kind, const std::string& text) override;
    bool ask_yes_no(const std::string& question) override;
    std::optional<std::string> ask_text(const std::string& prompt) override;

private:
    QWidget* parent_;
};

}  // namespace orvane::app::gui
