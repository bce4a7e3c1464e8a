#pragma once

// The goals of a comparison: a ratio beside its bound; one whose measures
// did not run is "not measured", never met.

#include <QJsonObject>
#include <QString>

#include <optional>

namespace KvLoad {

struct TGoal {
    QString name;
    std::optional<double> value;
    bool atLeast = true;
    double bound = 0;
    QString unit = QStringLiteral("×");
    QString note;

    QString Verdict() const
    {
        if (!value)
            return QStringLiteral("não medido");
        const bool met = atLeast ? *value >= bound : *value <= bound;
        return met ? QStringLiteral("atingida") : QStringLiteral("NÃO atingida");
    }
    QJsonObject Json() const
    {
        return {{"name", name}, {"value", value ? QJsonValue(*value) : QJsonValue()}, {"bound", bound},
                {"at_least", atLeast}, {"verdict", Verdict()}, {"note", note}};
    }
};

std::optional<double> Ratio(double top, double bottom, bool measured);

} // namespace KvLoad
