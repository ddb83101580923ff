#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

// Where the application writes ASCII into a document (its response's policies), the engine
// must read that document in an encoding that keeps it ASCII.

// The encoding a charset label names (ASCII whitespace around it and case do not count), if
// it reads every ASCII byte as that character, whatever came before: none of the UTF-16 or
// UTF-32 forms, EBCDIC, escapes that switch a state, nor a label the list does not know.
// Empty otherwise.
QByteArray asciiCompatibleEncoding(QByteArrayView label);

// Every label the list above knows, in order.
QList<QByteArray> asciiCompatibleLabels();

// Every charset label the body itself declares where the engine may take one from when the
// response names none: the encoding of an XML declaration at its start, and the charset of
// every meta element (its charset attribute, a charset in its content), wherever it stands.
// More than the engine reads: its reader skips comments and the text of some elements, and
// where that ends depends on more than markup.
QList<QByteArray> declaredCharsets(QByteArrayView body);
