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
</context>
</TS>
