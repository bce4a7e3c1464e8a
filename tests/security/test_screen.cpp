// The screen with a password the application server refuses.
#include "screen_fixture.h"

#include "editplus.h"
#include "security_support.h"

namespace {

class ScreenLoginTest : public ScreenTest {};

// The screen opens without a word (its connect failure is only kept), and
// the first time it needs the server it says why; the password shows
// nowhere.
TEST_F(ScreenLoginTest, ARefusedLoginIsShownTheFirstTimeTheServerIsNeeded)
{
    context.senha = Sec::SenhaErrada;
    TfrmSituacao *f = Open();
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(dialogs->Texts().isEmpty()) << dialogs->Texts().join('|').toStdString();

    module.notas = {{Fx::Filial, QStringLiteral("0000000042"), QStringLiteral("000000123"), Fx::Chave,
                     QStringLiteral("1"), QStringLiteral("A"), QStringLiteral("P")}};
    Type(f->medNotaFiscal, QStringLiteral("123"));
    Focus(f->medCdEmpresa);

    EXPECT_EQ(dialogs->Texts(), QStringList{QStringLiteral("Usuário ou senha inválidos no servidor de aplicação.")});
    EXPECT_TRUE(module.calls.isEmpty()) << "a call went through without a login";
    EXPECT_EQ(Focused(), QStringLiteral("medNotaFiscal"));
    ExpectNoSecretIn(dialogs->Texts() << f->netSituacao->LastError(), "the screen");
}

TEST_F(ScreenLoginTest, TheRightPasswordOpensTheWay)
{
    context.senha = Fx::Senha;
    TfrmSituacao *f = Open();
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->netSituacao->Connected()) << f->netSituacao->LastError().toStdString();
    EXPECT_TRUE(dialogs->Texts().isEmpty());
}

} // namespace
