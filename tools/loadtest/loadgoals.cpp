// The goals of a comparison.

#include "loadgoals.h"

#include <QJsonValue>

namespace KvLoad {

std::optional<double> Ratio(double top, double bottom, bool measured)
{
    if (!measured || bottom <= 0)
        return std::nullopt;
    return top / bottom;
}

} // namespace KvLoad
