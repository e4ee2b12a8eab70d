// ov3-publish versions: writes and reads the version server's answer, one
// serialized Versions message, which any static web server can then serve at
// "/ov3-client-2".
//
//   versions encode OUT --license N --channel NAME:NUMBER:STRING... [--key PRIVATE]
//   versions decode FILE
//
// --channel takes each following word that holds a ':', so OUT may follow it.
//
// With --key, encode also writes OUT.sig, the detached signature the updater
// requires beside the answer (at "/ov3-client-2.sig").
//
// decode prints "license N" and then one line NAME:NUMBER:STRING per channel,
// in message order, duplicates included.

#include "command.h"
#include "crypto.h"
#include "signing.h"

#include "UpdateMessage.pb.h"

#include <QFile>
#include <QSet>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct ChannelArgument
{
    QString name;
    int number = 0;
    QString text;
};

// NAME:NUMBER:STRING; the string is the rest of the argument and may itself
// contain colons.
bool parseChannel(const QString &argument, ChannelArgument *channel, QString *error)
{
    const int first = argument.indexOf(':');
    const int second = first < 0 ? -1 : argument.indexOf(':', first + 1);
    if (second < 0) {
        *error = "channel '" + argument + "' is not NAME:NUMBER:STRING";
        return false;
    }
    channel->name = argument.left(first);
    channel->text = argument.mid(second + 1);
    bool ok = false;
    const QString number = argument.mid(first + 1, second - first - 1);
    channel->number = number.toInt(&ok, 10);
    if (channel->name.isEmpty()) {
        *error = "channel '" + argument + "' has no name";
        return false;
    }
    // The updater takes only positive numbers as a target version.
    if (!ok || channel->number <= 0) {
        *error = "channel '" + channel->name + "' has an invalid version number '" + number + "'";
        return false;
    }
    return true;
}

int encode(const PublishArgs &args)
{
    const QStringList operands = args.operands();
    if (operands.isEmpty())
        return publishUsageError("versions encode: no output file given");
    if (operands.size() > 1)
        return publishUsageError("versions encode: unexpected argument '" + operands[1] + "'");
    const QString out = operands.front();

    if (!args.has("--license"))
        return publishUsageError("versions encode: --license is required");
    bool ok = false;
    const int license = args.value("--license").toInt(&ok, 10);
    if (!ok)
        return publishUsageError("versions encode: invalid licence id '" + args.value("--license") +
                                 "'");
    const QString keyPath = args.value("--key");
    QList<ChannelArgument> channels;
    QSet<QString> names;
    for (const QString &argument : args.values("--channel")) {
        ChannelArgument channel;
        QString error;
        if (!parseChannel(argument, &channel, &error))
            return publishUsageError("versions encode: " + error);
        // The updater would silently take the first of two entries.
        if (names.contains(channel.name))
            return publishUsageError("versions encode: channel '" + channel.name + "' given twice");
        names.insert(channel.name);
        channels.append(channel);
    }

    com::orvane::update::Versions message;
    message.set_licenseagreementid(license);
    for (const ChannelArgument &channel : channels) {
        com::orvane::update::Channel *entry = message.add_channels();
        entry->set_name(channel.name.toStdString());
        entry->set_version_number(channel.number);
        entry->set_version_string(channel.text.toStdString());
    }
    std::string bytes;
    if (!message.SerializeToString(&bytes))
        return publishFailure("versions encode: cannot serialize the message");

    const std::vector<unsigned char> data(bytes.begin(), bytes.end());
    if (keyPath.isEmpty()) {
        const QString failed = writePublishedFile(out.toStdString(), data, FileAccess::SHARED);
        if (!failed.isEmpty())
            return publishFailure("versions encode: " + failed);
        return 0;
    }
    return runSigningCommand("versions encode", [&] {
        RsaKey key;
        const QString refused = importPrivateKey(key, keyPath);
        if (!refused.isEmpty())
            return refused;
        // The key is checked before anything is written, so a refused key
        // leaves no unsigned answer behind.
        const QString failed =
            writePublishedFile(QFile::encodeName(out).toStdString(), data, FileAccess::SHARED);
        if (!failed.isEmpty())
            return failed;
        return writeSignature(key, data, QFile::encodeName(out + ".sig").toStdString());
    });
}

int decode(const PublishArgs &options)
{
    const QStringList args = options.operands();
    if (args.size() != 1)
        return publishUsageError("versions decode: expected exactly one FILE");
    QFile file(args.front());
    if (!file.open(QIODevice::ReadOnly))
        return publishFailure("versions decode: cannot read " + args.front() + ": " +
                              file.errorString());
    const QByteArray bytes = file.readAll();

    com::orvane::update::Versions message;
    // The partial parse plus the explicit check keep the protobuf runtime from
    // logging its own line about missing fields.
    if (!message.ParsePartialFromArray(bytes.constData(), bytes.size()) || !message.IsInitialized())
        return publishFailure("versions decode: " + args.front() +
                              " is not a valid Versions message");

    std::printf("license %d\n", message.licenseagreementid());
    for (const auto &channel : message.channels())
        std::printf("%s:%d:%s\n", channel.name().c_str(), channel.version_number(),
                    channel.version_string().c_str());
    return 0;
}

const PublishCommand encodeCommand(
    {"versions encode",
     "OUT --license N --channel NAME:NUMBER:STRING... [--key PRIVATE]",
     "Writes the version server's answer to OUT: the licence id and each channel's newest "
     "version; with --key also its signature OUT.sig, which the updater requires.",
     {toolcli::required("--license", "N", "the licence agreement id"),
      toolcli::list("--channel", "NAME:NUMBER:STRING", ":",
                    "a channel, its version number and version string; takes each following "
                    "word with a ':', and may be repeated"),
      toolcli::value("--key", "PRIVATE", "", "the private key that signs the answer")},
     "versions encode tree/ov3-client-2 --license 1 --channel stable:5002:3.1.5 "
     "beta:5010:3.2.0-beta --key private.der"},
    encode);

const PublishCommand decodeCommand({"versions decode",
                                    "FILE",
                                    "Prints the licence id of the version answer FILE, then one "
                                    "line NAME:NUMBER:STRING per channel.",
                                    {},
                                    "versions decode tree/ov3-client-2"},
                                   decode);

} // namespace
