#pragma once
// The sign-in screen, shown while the avatar kit has no current user: e-mail and password, or the web site in the
// browser; plus the registration and password-reset pages.

#include "widgets/ViewExtensions.h"

#include "network/Browser.h"
#include "network/Result.h"

#include <QLineEdit>
#include <QPointer>

#include <functional>
#include <memory>
#include <vector>

class QLabel;
class QPushButton;

namespace plumora {

/// What the sign-in screen says when signing in failed: a refused password, a service that cannot be reached (no
/// answer at all) or one that answers with a failure of its own.
QString signInFailureText(const NetworkError& error);

class LoginViewControllerDelegate {
public:
    virtual ~LoginViewControllerDelegate() = default;
    virtual void loginCompleted() = 0;
};

/// A line edit that performs the standard editing shortcuts itself: Ctrl (the command key of this platform) with
/// X, C, V, Z, A, and Ctrl+Shift+Z for redo; any further modifier leaves the key to the base handling.
class EditingTextField : public QLineEdit {
    Q_OBJECT
public:
    static constexpr Qt::KeyboardModifiers commandKey{Qt::ControlModifier};
    static constexpr Qt::KeyboardModifiers commandShiftKey{Qt::ControlModifier | Qt::ShiftModifier};

    explicit EditingTextField(QWidget* parent = nullptr);
    /// Performs the editing action of a shortcut; false when the key is not one of them.
    bool performKeyEquivalent(const QKeyEvent& event);

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};

class LoginViewController : public ViewController {
    Q_OBJECT
public:
    explicit LoginViewController(QWidget* parent = nullptr);
    ~LoginViewController() override;

    std::weak_ptr<LoginViewControllerDelegate> delegate;

    QPushButton* signInButton() const { return signInButton_; }
    QPushButton* signUpButton() const { return signUpButton_; }
    QPushButton* actionButton() const { return actionButton_; }
    QPushButton* forgotButton() const { return forgotButton_; }
    QPushButton* loginViaSiteButton() const { return loginViaSiteButton_; }
    EditingTextField* emailTextField() const { return emailTextField_; }
    EditingTextField* passwordTextField() const { return passwordTextField_; }
    QWidget* progressIndicator() const { return progressIndicator_; }
    QWidget* loginErrorView() const { return loginErrorView_; }
    QLabel* loginErrorLabel() const { return loginErrorLabel_; }
    bool isBusy() const { return isBusy_; }

    /// How pages are opened; the default (also after an empty opener) is the user's browser.
    static void setPageOpener(BrowserOpener opener);

public slots:
    void signInPressed();
    void signUpPressed();
    void forgotPressed();
    void loginViaSiteButtonPressed();
    void loginButtonPressed();

protected:
    void viewDidLoad() override;
    void viewWillAppear() override;

private:
    /// The sign-in title at the head of the form.
    void setUpHeading();
    /// The e-mail and password fields: their hints, names and what Return does in them.
    void setUpFields();
    /// The warning icon and the error text inside the error view.
    void setUpErrorRow();
    /// The buttons' looks and what they do.
    void setUpButtons();
    /// The form's column, from the title to the sign-up row.
    QWidget* buildForm();
    /// The brand panel beside the form, centred on its side.
    void layOutPage(QWidget* form);
    void showError(const QString& text);
    /// Opens an account page; when no browser takes it, the error panel gives its address.
    void openPage(const QUrl& page);
    void applyBusyState();
    void setSpinning(bool spinning);

    QPushButton* signInButton_;
    QPushButton* signUpButton_;
    QPushButton* actionButton_;
    QPushButton* forgotButton_;
    QPushButton* loginViaSiteButton_;
    EditingTextField* emailTextField_;
    EditingTextField* passwordTextField_;
    QWidget* progressIndicator_;
    QWidget* loginErrorView_;
    QLabel* loginErrorLabel_;
    bool isBusy_ = false;
};

/// Owns the sign-in screen; the application installs the screen in its window and sets `loginCompletedHandler`.
class LoginCoordinator : public LoginViewControllerDelegate, public std::enable_shared_from_this<LoginCoordinator> {
public:
    LoginCoordinator() = default;
    ~LoginCoordinator() override;

    std::function<void()> loginCompletedHandler;
    /// Made on first use, with this coordinator as its delegate; the caller gives it a parent.
    LoginViewController* loginViewController();
    LoginViewController* rootViewController() { return loginViewController(); }
    /// Nothing to start: the application puts the screen in place itself.
    void start() {}
    void loginCompleted() override;

private:
    QPointer<LoginViewController> loginViewController_;
};

} // namespace plumora
