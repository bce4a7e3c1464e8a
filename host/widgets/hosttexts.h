#pragma once

// The host framework's own texts, shown by its components.
namespace HostTexts {
inline constexpr const char *DataInvalida = "Data inválida: \"%1\". Informe a data no formato dd/mm/aaaa.";
inline constexpr const char *TituloErro = "Erro";
inline constexpr const char *TituloAviso = "Aviso";
inline constexpr const char *TituloInformacao = "Informação";
inline constexpr const char *TituloConfirmacao = "Confirmação";
inline constexpr const char *FalhaInesperada = "Falha inesperada: %1";
inline constexpr const char *Pesquisar = "Pesquisar";
inline constexpr const char *Confirmar = "Confirmar";
inline constexpr const char *Sair = "Sair";
} // namespace HostTexts
