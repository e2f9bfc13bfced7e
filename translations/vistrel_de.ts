<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>CommandLine</name>
    <message>
        <source>A painting program for a group of people who draw together on one shared workspace.</source>
        <translation>Ein Malprogramm für eine Gruppe, die gemeinsam auf einem geteilten Arbeitsbereich zeichnet.</translation>
    </message>
    <message>
        <source>Unexpected argument &quot;%1&quot;.</source>
        <translation>Unerwartetes Argument &quot;%1&quot;.</translation>
    </message>
    <message>
        <source>Try &quot;vistrel --help&quot;.</source>
        <translation>Siehe &quot;vistrel --help&quot;.</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>No reason was given.</source>
        <translation>Es wurde kein Grund genannt.</translation>
    </message>
</context>
<context>
    <name>frmMain</name>
    <message>
        <source>The connection to the shared dictionary was lost: %1.

Press Disconnect, then Connect to join again.</source>
        <translation>Die Verbindung zum geteilten Wörterbuch ist abgerissen: %1.

Drücken Sie Trennen und dann Verbinden, um wieder teilzunehmen.</translation>
    </message>
    <message>
        <source>Connection Settings</source>
        <translation>Verbindungseinstellungen</translation>
    </message>
    <message>
        <source>Name</source>
        <translation>Name</translation>
    </message>
    <message>
        <source>Picture</source>
        <translation>Bild</translation>
    </message>
    <message>
        <source>Dictionary Name</source>
        <translation>Wörterbuchname</translation>
    </message>
    <message>
        <source>Server Location</source>
        <translation>Serveradresse</translation>
    </message>
    <message>
        <source>Colour</source>
        <translation>Farbe</translation>
    </message>
    <message>
        <source>Red</source>
        <translation>Rot</translation>
    </message>
    <message>
        <source>Blue</source>
        <translation>Blau</translation>
    </message>
    <message>
        <source>Green</source>
        <translation>Grün</translation>
    </message>
    <message>
        <source>Yellow</source>
        <translation>Gelb</translation>
    </message>
    <message>
        <source>Connection Type</source>
        <translation>Verbindungsart</translation>
    </message>
    <message>
        <source>Connect</source>
        <translation>Verbinden</translation>
    </message>
    <message>
        <source>Workspace Privacy</source>
        <translation>Privatsphäre im Arbeitsbereich</translation>
    </message>
    <message>
        <source>None</source>
        <translation>Keine</translation>
    </message>
    <message>
        <source>Full</source>
        <translation>Voll</translation>
    </message>
    <message>
        <source>Could not set up the windows.</source>
        <translation>Die Fenster konnten nicht eingerichtet werden.</translation>
    </message>
    <message>
        <source>Could not disconnect.</source>
        <translation>Die Verbindung konnte nicht getrennt werden.</translation>
    </message>
    <message>
        <source>Could not connect.</source>
        <translation>Die Verbindung konnte nicht hergestellt werden.</translation>
    </message>
    <message>
        <source>Disconnect</source>
        <translation>Trennen</translation>
    </message>
    <message>
        <source>Could not change the colour.</source>
        <translation>Die Farbe konnte nicht geändert werden.</translation>
    </message>
    <message>
        <source>Could not change the connection type.</source>
        <translation>Die Verbindungsart konnte nicht geändert werden.</translation>
    </message>
    <message>
        <source>Could not change the privacy level.</source>
        <translation>Die Privatsphäre konnte nicht geändert werden.</translation>
    </message>
    <message>
        <source>Could not move the view.</source>
        <translation>Die Ansicht konnte nicht verschoben werden.</translation>
    </message>
    <message>
        <source>Could not close the canvas&apos;s connection.</source>
        <translation>Die Verbindung der Zeichenfläche konnte nicht geschlossen werden.</translation>
    </message>
    <message>
        <source>Could not close the overview&apos;s connection.</source>
        <translation>Die Verbindung der Übersicht konnte nicht geschlossen werden.</translation>
    </message>
    <message>
        <source>Could not close the overview window.</source>
        <translation>Das Übersichtsfenster konnte nicht geschlossen werden.</translation>
    </message>
</context>
<context>
    <name>frmOverview</name>
    <message>
        <source>Could not close the overview&apos;s connection.</source>
        <translation>Die Verbindung der Übersicht konnte nicht geschlossen werden.</translation>
    </message>
    <message>
        <source>Could not save the picture.</source>
        <translation>Das Bild konnte nicht gespeichert werden.</translation>
    </message>
    <message>
        <source>PNG pictures (*.png)</source>
        <translation>PNG-Bilder (*.png)</translation>
    </message>
    <message>
        <source>Save the Workspace&apos;s Picture</source>
        <translation>Bild des Arbeitsbereichs speichern</translation>
    </message>
</context>
<context>
    <name>vosk</name>
    <message>
        <source>host not found</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>timed out</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>the connection was closed</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>network unreachable</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>the connection was abandoned</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>the server at %1 sent %2</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>the server at %1 skipped operations (%2 after %3)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>the server at %1 sent an unexpected message</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>the server speaks protocol version %1, this program %2</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>the server at %1 sent an unexpected message during the handshake</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>the connection to the server at %1 failed: %2</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>the server closed the connection</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>the server at %1 went away</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>the server at %1 stopped answering</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The location &quot;%1&quot; has a bad port: &quot;%2&quot; is not a number from 1 to 65535.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The location &quot;%1&quot; lacks the closing &quot;]&quot;.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The location &quot;%1&quot; has text after &quot;]&quot; that is not a port.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The location &quot;%1&quot; names no host.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cannot reach the shared dictionary at %1: %2.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Not connected to the shared dictionary: Open it before Activate.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Not connected to the shared dictionary: %1.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Not connected to the shared dictionary: it is not open.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The key &quot;%1...&quot; is longer than the %2 bytes the shared dictionary allows.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cannot convert %1 to a number.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The value %1 is out of range for %2.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cannot convert nan to a 32-bit integer.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The value %1 is out of range for a 32-bit integer.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
</TS>
