#pragma once

#include <QList>
#include <QSslCertificate>
#include <QString>

// The certificate authorities the authority's servers must chain to (for
// the real service, ICP-Brasil's), from one PEM file. Empty on success;
// otherwise why the file is unusable, in Portuguese.
QString LoadCaBundle(const QString &path, QList<QSslCertificate> &certificates);
