#include "packageloader.h"

#include <QFileInfo>

#include <exception>

#include "hostexceptions.h"

namespace {

QString Reason(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const EHostError &e) {
        return e.Message();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("erro desconhecido");
    }
}

bool Exists(const QString &path)
{
    if (QFileInfo::exists(path))
        return true;
    for (const char *suffix : {".so", ".dll", ".dylib"})
        if (QFileInfo::exists(path + QLatin1String(suffix)))
            return true;
    return false;
}

} // namespace

TPackageLoader::TPackageLoader(QString libraryPath) : m_library(libraryPath) {}

TPackageLoader::~TPackageLoader()
{
    if (m_state == State::Initialized || m_state == State::Loaded)
        Unload();
}

bool TPackageLoader::Fail(const QString &error)
{
    m_state = State::Failed;
    m_error = error;
    return false;
}

bool TPackageLoader::Load()
{
    const QString name = m_library.fileName();
    if (m_state == State::Loaded || m_state == State::Initialized)
        return Fail(QStringLiteral("O pacote %1 já está carregado.").arg(name));
    m_error.clear();

    if (!Exists(name))
        return Fail(QStringLiteral("Pacote não encontrado: %1").arg(name));
    if (!m_library.load())
        return Fail(QStringLiteral("Não foi possível carregar o pacote %1: %2")
                        .arg(name, m_library.errorString()));

    const auto resolve = [this](const char *symbol) { return m_library.resolve(symbol); };
    m_initialize = reinterpret_cast<TInitializeProc>(resolve("Initialize"));
    m_finalize = reinterpret_cast<TFinalizeProc>(resolve("Finalize"));
    m_infoTable = reinterpret_cast<TGetPackageInfoTableProc>(resolve("GetPackageInfoTable"));
    m_iniProc = reinterpret_cast<TIniProc>(resolve("IniProc"));
    const char *missing = !m_initialize ? "Initialize"
        : !m_finalize                   ? "Finalize"
        : !m_infoTable                  ? "GetPackageInfoTable"
        : !m_iniProc                    ? "IniProc"
                                        : nullptr;
    if (missing) {
        m_library.unload();
        m_initialize = nullptr;
        m_finalize = nullptr;
        m_infoTable = nullptr;
        m_iniProc = nullptr;
        return Fail(QStringLiteral("O pacote %1 não exporta %2.")
                        .arg(name, QLatin1String(missing)));
    }
    m_state = State::Loaded;

    try {
        m_initialize();
    } catch (...) {
        const QString reason = Reason(std::current_exception());
        m_library.unload();
        return Fail(QStringLiteral("Falha ao inicializar o pacote %1: %2").arg(name, reason));
    }
    m_state = State::Initialized;
    return true;
}

bool TPackageLoader::Unload()
{
    const QString name = m_library.fileName();
    if (m_state != State::Initialized && m_state != State::Loaded)
        return Fail(QStringLiteral("O pacote %1 não está carregado.").arg(name));
    if (m_state == State::Initialized) {
        try {
            m_finalize();
        } catch (...) {
            // The library stays in: its code may still be referenced.
            return Fail(QStringLiteral("Falha ao finalizar o pacote %1: %2")
                            .arg(name, Reason(std::current_exception())));
        }
    }
    m_initialize = nullptr;
    m_finalize = nullptr;
    m_infoTable = nullptr;
    m_iniProc = nullptr;
    m_library.unload();
    m_state = State::Finalized;
    return true;
}

void TPackageLoader::IniProc()
{
    if (m_state != State::Initialized || !m_iniProc)
        throw EHostError(QStringLiteral("O pacote %1 não está inicializado.").arg(m_library.fileName()));
    m_iniProc();
}

const TPackageInfoTable *TPackageLoader::InfoTable() const
{
    if ((m_state != State::Initialized && m_state != State::Loaded) || !m_infoTable)
        return nullptr;
    return m_infoTable();
}
