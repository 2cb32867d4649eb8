#include "screens/LoginViewController.h"

#include "screens/Spinner.h"
#include "widgets/Images.h"
#include "widgets/Style.h"
#include "widgets/Views.h"

#include "kit/Kit.h"
#include "network/NetworkManager.h"
#include "network/Reachability.h"
#include "settings/AnalyticsProvider.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <iostream>

namespace plumora {
namespace {

BrowserOpener& pageOpener()
{
    static BrowserOpener opener = openInBrowser;
    return opener;
}

/// The brand side of the sign-in window.
class BrandPanel : public QWidget {
public:
    explicit BrandPanel(QWidget* parent = nullptr) : QWidget(parent)
    {
        setMinimumWidth(320);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(40, 40, 40, 40);
        auto* logo = new QLabel;
        logo->setPixmap(QPixmap::fromImage(images::image("logo", QSize(56, 56), devicePixelRatioF())));
        logo->setAccessibleName("Plumora");
        auto* name = new QLabel("Plumora");
        name->setStyleSheet("color: white; font-size: 30px; font-weight: 700;");
        auto* tagline = new QLabel(tr("One photo becomes a 3D avatar that stands in for your camera in every "
                                      "video call."));
        tagline->setWordWrap(true);
        tagline->setStyleSheet("color: rgba(255,255,255,0.86); font-size: 15px;");
        layout->addStretch(2);
        layout->addWidget(logo);
        layout->addSpacing(18);
        layout->addWidget(name);
        layout->addSpacing(6);
        layout->addWidget(tagline);
        layout->addStretch(3);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QLinearGradient gradient(0, 0, width(), height());
        gradient.setColorAt(0, QColor(0x8E, 0x62, 0xEC));
        gradient.setColorAt(1, QColor(0x4B, 0x2A, 0xA6));
        painter.fillRect(rect(), gradient);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(255, 255, 255, 22));
        painter.drawEllipse(QPointF(width() * 0.85, height() * 0.12), width() * 0.45, width() * 0.45);
        painter.drawEllipse(QPointF(width() * 0.1, height() * 0.95), width() * 0.35, width() * 0.35);
    }
};

} // namespace

QString signInFailureText(const NetworkError& error)
{
    if (error.httpStatus == 0)
        return "The sign-in service cannot be reached. Please check that it is running and that this computer is "
               "online, then try again.";
    if (error.httpStatus >= 500)
        return QString("The sign-in service is not working right now (error %1). Please try again later.")
            .arg(error.httpStatus);
    return "Please check your email and password.";
}

EditingTextField::EditingTextField(QWidget* parent) : QLineEdit(parent) {}

bool EditingTextField::performKeyEquivalent(const QKeyEvent& event)
{
    // Keypad and similar flags are not modifiers a user chooses; every other modifier must match exactly.
    const Qt::KeyboardModifiers flags = event.modifiers() & ~Qt::KeypadModifier;
    if (flags == commandKey) {
        switch (event.key()) {
        case Qt::Key_X: cut(); return true;
        case Qt::Key_C: copy(); return true;
        case Qt::Key_V: paste(); return true;
        case Qt::Key_Z: undo(); return true;
        case Qt::Key_A: selectAll(); return true;
        default: return false;
        }
    }
    if (flags == commandShiftKey && event.key() == Qt::Key_Z) {
        redo();
        return true;
    }
    return false;
}

bool EditingTextField::event(QEvent* event)
{
    // The shortcuts win over any menu shortcut of the window.
    if (event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        const Qt::KeyboardModifiers flags = key->modifiers() & ~Qt::KeypadModifier;
        if (flags == commandKey || flags == commandShiftKey) {
            event->accept();
            return true;
        }
    }
    return QLineEdit::event(event);
}

void EditingTextField::keyPressEvent(QKeyEvent* event)
{
    if (performKeyEquivalent(*event))
        return event->accept();
    QLineEdit::keyPressEvent(event);
}

LoginViewController::LoginViewController(QWidget* parent)
    : ViewController(parent), signInButton_(new QPushButton(tr("Sign in"))),
      signUpButton_(new QPushButton(tr("Create an account"))), actionButton_(new IFButton(tr("Sign in"))),
      forgotButton_(new QPushButton(tr("Forgot password?"))),
      loginViaSiteButton_(new QPushButton(tr("Sign in with your browser"))), emailTextField_(new EditingTextField),
      passwordTextField_(new EditingTextField), progressIndicator_(new Spinner),
      loginErrorView_(new Surface("errorPanel")), loginErrorLabel_(new QLabel)
{
    setObjectName("LoginViewController");
    signInButton_->setObjectName("signInButton");
    signUpButton_->setObjectName("signUpButton");
    actionButton_->setObjectName("actionButton");
    forgotButton_->setObjectName("forgotButton");
    loginViaSiteButton_->setObjectName("loginViaSiteButton");
    emailTextField_->setObjectName("emailTextField");
    passwordTextField_->setObjectName("passwordTextField");
    progressIndicator_->setObjectName("progressIndicator");
    loginErrorView_->setObjectName("loginErrorView");
    loginErrorLabel_->setObjectName("loginErrorLabel");
}

LoginViewController::~LoginViewController() = default;

void LoginViewController::setPageOpener(BrowserOpener opener)
{
    pageOpener() = opener ? std::move(opener) : openInBrowser;
}

void LoginViewController::setUpHeading()
{
    // The form's heading: the sign-in title, drawn in the text colour; pressing it does nothing.
    signInButton_->setFlat(true);
    signInButton_->setFocusPolicy(Qt::NoFocus);
    signInButton_->setStyleSheet(QString("QPushButton { background: transparent; border: none; padding: 0;"
                                         " text-align: left; font-size: 24px; font-weight: 700; color: %1; }")
                                     .arg(style::palette().text.name()));
    connect(signInButton_, &QPushButton::clicked, this, &LoginViewController::signInPressed);
}

void LoginViewController::setUpFields()
{
    emailTextField_->setPlaceholderText("name@example.com");
    emailTextField_->setAccessibleName(tr("E-mail"));
    passwordTextField_->setEchoMode(QLineEdit::Password);
    passwordTextField_->setPlaceholderText(tr("Your password"));
    passwordTextField_->setAccessibleName(tr("Password"));
    // Return in the password field signs in, then the field's own handling goes on.
    connect(passwordTextField_, &QLineEdit::returnPressed, this, &LoginViewController::loginButtonPressed);
    connect(emailTextField_, &QLineEdit::returnPressed, passwordTextField_, qOverload<>(&QWidget::setFocus));
}

void LoginViewController::setUpErrorRow()
{
    auto* errorRow = new QHBoxLayout(loginErrorView_);
    errorRow->setContentsMargins(14, 10, 14, 10);
    errorRow->setSpacing(10);
    auto* errorIcon = new QLabel;
    errorIcon->setPixmap(
        QPixmap::fromImage(images::image("warning", QSize(18, 18), devicePixelRatioF(), style::palette().error)));
    errorRow->addWidget(errorIcon, 0, Qt::AlignTop);
    loginErrorLabel_->setWordWrap(true);
    style::setRole(loginErrorLabel_, "error");
    errorRow->addWidget(loginErrorLabel_, 1);
}

void LoginViewController::setUpButtons()
{
    style::setRole(forgotButton_, "link");
    style::setRole(signUpButton_, "link");
    style::setRole(loginViaSiteButton_, "outline");
    for (QPushButton* button : {forgotButton_, signUpButton_, loginViaSiteButton_})
        button->setCursor(Qt::PointingHandCursor);
    connect(actionButton_, &QPushButton::clicked, this, &LoginViewController::loginButtonPressed);
    connect(forgotButton_, &QPushButton::clicked, this, &LoginViewController::forgotPressed);
    connect(signUpButton_, &QPushButton::clicked, this, &LoginViewController::signUpPressed);
    connect(loginViaSiteButton_, &QPushButton::clicked, this, &LoginViewController::loginViaSiteButtonPressed);
    actionButton_->setDefault(true);
    actionButton_->setMinimumHeight(40);
    loginViaSiteButton_->setMinimumHeight(40);
    loginViaSiteButton_->setIcon(images::icon("share"));
}

QWidget* LoginViewController::buildForm()
{
    auto* form = new QWidget;
    form->setMaximumWidth(380);
    form->setMinimumWidth(320);
    auto* column = new QVBoxLayout(form);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    auto* subtitle = new QLabel(tr("Welcome back. Sign in to your Plumora account."));
    style::setRole(subtitle, "subtitle");
    subtitle->setWordWrap(true);
    auto* emailLabel = new QLabel(tr("E-mail"));
    emailLabel->setBuddy(emailTextField_);
    auto* passwordLabel = new QLabel(tr("Password"));
    passwordLabel->setBuddy(passwordTextField_);

    auto* passwordHeader = new QHBoxLayout;
    passwordHeader->addWidget(passwordLabel);
    passwordHeader->addStretch();
    passwordHeader->addWidget(forgotButton_);

    auto* actionRow = new QHBoxLayout;
    actionRow->setSpacing(10);
    actionRow->addWidget(actionButton_, 1);
    actionRow->addWidget(progressIndicator_);

    auto* separator = new QLabel(tr("or"));
    separator->setAlignment(Qt::AlignCenter);
    style::setRole(separator, "caption");

    auto* signUpRow = new QHBoxLayout;
    auto* newHere = new QLabel(tr("New to Plumora?"));
    style::setRole(newHere, "caption");
    signUpRow->addStretch();
    signUpRow->addWidget(newHere);
    signUpRow->addWidget(signUpButton_);
    signUpRow->addStretch();

    column->addWidget(signInButton_);
    column->addWidget(subtitle);
    column->addSpacing(10);
    column->addWidget(emailLabel);
    column->addWidget(emailTextField_);
    column->addSpacing(4);
    column->addLayout(passwordHeader);
    column->addWidget(passwordTextField_);
    column->addWidget(loginErrorView_);
    column->addSpacing(6);
    column->addLayout(actionRow);
    column->addWidget(separator);
    column->addWidget(loginViaSiteButton_);
    column->addSpacing(8);
    column->addLayout(signUpRow);
    return form;
}

void LoginViewController::layOutPage(QWidget* form)
{
    auto* formSide = new QWidget;
    auto* formLayout = new QVBoxLayout(formSide);
    formLayout->setContentsMargins(48, 32, 48, 32);
    // Centred by stretches rather than by alignment, so that the form is as tall as its wrapped texts need: an
    // aligned widget gets only the height of its size hint.
    auto* centred = new QHBoxLayout;
    centred->addStretch();
    centred->addWidget(form);
    centred->addStretch();
    formLayout->addStretch();
    formLayout->addLayout(centred);
    formLayout->addStretch();

    auto* root = new QHBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    root->addWidget(new BrandPanel, 4);
    root->addWidget(formSide, 5);
}

void LoginViewController::viewDidLoad()
{
    setUpHeading();
    setUpFields();
    setUpErrorRow();
    setUpButtons();
    layOutPage(buildForm());

    setTabOrder(emailTextField_, passwordTextField_);
    setTabOrder(passwordTextField_, actionButton_);
    setTabOrder(actionButton_, loginViaSiteButton_);
    setTabOrder(loginViaSiteButton_, signUpButton_);
    setTabOrder(signUpButton_, forgotButton_);
    emailTextField_->setFocus();

    loginErrorView_->hide();
    loginErrorLabel_->clear();
}

void LoginViewController::viewWillAppear()
{
    AnalyticsProvider::send({{"t", "pageview"}, {"dp", "Login"}});
}

void LoginViewController::signInPressed() {}

void LoginViewController::signUpPressed()
{
    openPage(NetworkManager::registrationPage(emailTextField_->text()));
}

void LoginViewController::forgotPressed()
{
    openPage(NetworkManager::passwordResetPage(emailTextField_->text()));
}

void LoginViewController::openPage(const QUrl& page)
{
    QPointer<LoginViewController> self(this);
    pageOpener()(page, [self, page](bool opened) {
        if (self && !opened)
            self->showError(copyForBrowser(page));
    });
}

void LoginViewController::loginViaSiteButtonPressed()
{
    setSpinning(true);
    QPointer<LoginViewController> self(this);
    NetworkManager::authorizeViaSite([self](const Result<bool>& result) {
        if (!self)
            return;
        self->setSpinning(self->isBusy_);
        if (!result.ok())
            self->showError(result.error().description);
    });
}

void LoginViewController::loginButtonPressed()
{
    if (isBusy_)
        return;
    if (!Reachability::isConnectedToNetwork())
        return showError("Please check your internet connection.");
    const QString email = emailTextField_->text().trimmed().toLower();
    isBusy_ = true;
    applyBusyState();
    const QString password = passwordTextField_->text();
    QPointer<LoginViewController> self(this);
    NetworkManager::authorize(email, password, [self, email](const Result<bool>& result) {
        if (!self)
            return;
        self->isBusy_ = false;
        self->applyBusyState();
        if (!result.ok())
            return self->showError(signInFailureText(result.error()));
        if (!result.value())
            return self->showError("Please check your email and password.");
        kit::VendrillTarnwick::createNewUser(email.toStdString(), [self](const auto&) {
            if (!self)
                return;
            if (const auto delegate = self->delegate.lock())
                delegate->loginCompleted();
        });
    });
}

void LoginViewController::showError(const QString& text)
{
    loginErrorLabel_->setText(text);
    loginErrorView_->show();
}

void LoginViewController::setSpinning(bool spinning)
{
    auto* spinner = static_cast<Spinner*>(progressIndicator_);
    if (spinning)
        spinner->startAnimation();
    else
        spinner->stopAnimation();
}

void LoginViewController::applyBusyState()
{
    setSpinning(isBusy_);
    emailTextField_->setReadOnly(isBusy_);
    passwordTextField_->setReadOnly(isBusy_);
    actionButton_->setEnabled(!isBusy_);
}

LoginCoordinator::~LoginCoordinator()
{
    std::cout << "LoginCoordinator deinit" << std::endl;
}

LoginViewController* LoginCoordinator::loginViewController()
{
    if (!loginViewController_) {
        loginViewController_ = new LoginViewController;
        loginViewController_->delegate = weak_from_this();
    }
    return loginViewController_;
}

void LoginCoordinator::loginCompleted()
{
    if (loginCompletedHandler)
        loginCompletedHandler();
}

} // namespace plumora
