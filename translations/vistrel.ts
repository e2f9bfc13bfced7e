<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1">
<context>
    <name>CommandLine</name>
    <message>
        <source>A painting program for a group of people who draw together on one shared workspace.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Unexpected argument &quot;%1&quot;.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Try &quot;vistrel --help&quot;.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>No reason was given.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>frmMain</name>
    <message>
        <source>The connection to the shared dictionary was lost: %1.

Press Disconnect, then Connect to join again.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Connection Settings</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Name</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Picture</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Dictionary Name</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Server Location</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Colour</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Red</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Blue</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Green</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Yellow</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Connection Type</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Connect</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Workspace Privacy</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>None</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Full</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Could not set up the windows.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Could not disconnect.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Could not connect.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Disconnect</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Could not change the colour.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Could not change the connection type.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Could not change the privacy level.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Could not move the view.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Could not close the canvas&apos;s connection.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Could not close the overview&apos;s connection.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Could not close the overview window.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>frmOverview</name>
    <message>
        <source>Could not close the overview&apos;s connection.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
</TS>
