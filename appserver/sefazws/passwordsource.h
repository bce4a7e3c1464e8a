#pragma once

#include <QByteArray>
#include <QString>

// Where the client certificates' passwords come from: a file only the
// server's user may read, or one environment variable. The file holds
// one "<série>=<senha>" a line (série as the ERP's NRSERIECERTIFIC; "*"
// for every certificate without its own line); # starts a comment. The
// password is everything after the first "=", to the end of the line.
// A password never leaves this class but towards QSslCertificate.
class TPasswordSource {
public:
    static TPasswordSource File(const QString &path);
    static TPasswordSource Environment(const QString &variable);

    // Empty when usable; otherwise what is wrong, in Portuguese (no file,
    // a file that group or others may read, an unset variable).
    QString Check() const;

    // The password of the certificate of normalised serial `serial`. Empty
    // on success; otherwise why there is none, in Portuguese.
    QString Find(const QString &serial, QByteArray &password) const;

private:
    QString m_path;     // the file, or
    QString m_variable; // the environment variable
};
