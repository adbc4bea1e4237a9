-- Drives a headless Ardour session (ardour7-lua, dummy backend playing a sine on its inputs)
-- for ardour_test.py: reads one command a line from stdin and answers each with lines that
-- start with "@" (Ardour's own output goes to the same stream and is told apart by that).
--
--   new DIR NAME PLUGIN   start the engine, create a session with a stereo track "Track" fed by the
--                         first two dummy inputs, monitoring its input, and the VST3 PLUGIN on it
--   open DIR NAME         load a saved session
--   session DIR NAME PLUGIN
--                         start the engine and create a session without tracks; PLUGIN goes on
--                         every track that addtrack makes
--   addtrack RRGGBBAA A B TRIM NAME
--                         a stereo track NAME of that colour fed by the dummy inputs A and B, its
--                         trim at TRIM dB, monitoring its input, with the plug-in inserted after
--                         the colour is set
--   rename INDEX NAME     rename the INDEX-th track that addtrack made (from 1)
--   params                the plug-in's control inputs: "@param INDEX VALUE LABEL"
--   set INDEX VALUE       set a control input through the host (in the host's units for it)
--   roll / stop           start or stop the transport and wait until it has
--   meter                 the track's peak meter, in dBFS: "@meter DB"
--   save / close / quit

local track, insert
local session_plugin, added = nil, {}

local function answer (...)
    print ("@" .. table.concat ({ ... }, " "))
    io.stdout:flush()
end

local function start_engine ()
    if AudioEngine:running () then return end
    local backend = AudioEngine:set_backend ("None (Dummy)", "", "")
    assert (backend, "no dummy backend")
    backend:set_device_name ("Sine Wave")
    backend:set_sample_rate (48000)
    backend:set_buffer_size (1024)
    assert (AudioEngine:start (false) == 0, "the engine did not start")
end

local function find_track ()
    track = Session:route_by_name ("Track"):to_track ()
    assert (not track:isnil (), "no track")
    insert = track:nth_plugin (0)
    assert (not insert:isnil (), "no plug-in on the track")
end

-- True once predicate () holds, asked every 10 ms for up to `seconds` (5 unless given); false after that.
local function poll (predicate, seconds)
    for _ = 1, (seconds or 5) * 100 do
        if predicate () then return true end
        sleep (0.01)
    end
    return false
end

local function wait_for (predicate)
    if not poll (predicate) then error ("timed out") end
end

-- Connects a new track's inputs to the capture ports A and B alone. Ardour connects a new track's inputs
-- itself, in a thread of its own, which on a busy machine came after connections made at once here (the
-- track then heard both capture ports on one input): so its connection is waited for first (up to 2 s),
-- and then replaced.
local function connect_inputs (t, a, b)
    local input = t:input ()
    poll (function () return input:audio (0):connected () and input:audio (1):connected () end, 2)
    input:disconnect_all (nil)
    input:connect (input:audio (0), "system:capture_" .. a, nil)
    input:connect (input:audio (1), "system:capture_" .. b, nil)
end

local function insert_plugin (t, plugin)
    local proc = ARDOUR.LuaAPI.new_plugin (Session, plugin, ARDOUR.PluginType.VST3, "")
    assert (not proc:isnil (), "the plug-in was not found")
    assert (t:add_processor_by_index (proc, 0, nil, true) == 0, "the plug-in was not inserted")
end

local commands = {}

function commands.new (dir, name, ...)
    local plugin = table.concat ({ ... }, " ")
    start_engine ()
    assert (create_session (dir, name, 48000), "no session")
    local tracks = Session:new_audio_track (2, 2, nil, 1, "Track", ARDOUR.PresentationInfo.max_order,
                                            ARDOUR.TrackMode.Normal, true)
    local t = tracks:front ()
    connect_inputs (t, 1, 2)
    t:monitoring_control ():set_value (ARDOUR.MonitorChoice.MonitorInput, PBD.GroupControlDisposition.NoGroup)

    insert_plugin (t, plugin)
    find_track ()
    wait_for (function () return track:monitoring_control ():get_value () == ARDOUR.MonitorChoice.MonitorInput end)
end

function commands.session (dir, name, ...)
    session_plugin = table.concat ({ ... }, " ")
    added = {}
    start_engine ()
    assert (create_session (dir, name, 48000), "no session")
end

function commands.addtrack (colour, a, b, trim, ...)
    local name = table.concat ({ ... }, " ")
    local tracks = Session:new_audio_track (2, 2, nil, 1, name, ARDOUR.PresentationInfo.max_order,
                                            ARDOUR.TrackMode.Normal, true)
    local t = tracks:front ()
    t:presentation_info_ptr ():set_color (tonumber (colour, 16))
    connect_inputs (t, a, b)
    t:trim_control ():set_value (ARDOUR.DSP.dB_to_coefficient (tonumber (trim)), PBD.GroupControlDisposition.NoGroup)
    t:monitoring_control ():set_value (ARDOUR.MonitorChoice.MonitorInput, PBD.GroupControlDisposition.NoGroup)
    insert_plugin (t, session_plugin)
    added[#added + 1] = t
end

function commands.rename (index, ...)
    -- Ardour 7.3 answers false here even when the track was renamed.
    added[tonumber (index)]:set_name (table.concat ({ ... }, " "))
end

function commands.open (dir, name)
    start_engine ()
    assert (load_session (dir, name), "the session did not load")
    find_track ()
end

function commands.params ()
    local plugin = insert:to_insert ():plugin (0)
    local n = 0
    for i = 0, plugin:parameter_count () - 1 do
        if plugin:parameter_is_input (i) and plugin:parameter_is_control (i) then
            local _, d = plugin:get_parameter_descriptor (i, ARDOUR.ParameterDescriptor ())
            answer ("param", n, ARDOUR.LuaAPI.get_processor_param (insert, n), d[2].label)
            n = n + 1
        end
    end
end

function commands.set (index, value)
    assert (ARDOUR.LuaAPI.set_processor_param (insert, tonumber (index), tonumber (value)), "not set")
end

function commands.roll ()
    Session:request_roll (ARDOUR.TransportRequestSource.TRS_UI)
    wait_for (function () return Session:transport_rolling () end)
end

function commands.stop ()
    Session:request_stop (false, false, ARDOUR.TransportRequestSource.TRS_UI)
    wait_for (function () return not Session:transport_rolling () end)
end

function commands.meter ()
    answer ("meter", track:peak_meter ():meter_level (0, ARDOUR.MeterType.MeterPeak))
end

function commands.save ()
    assert (Session:save_state ("", false, false, false, false, false) == 0, "not saved")
end

function commands.close ()
    track, insert, added = nil, nil, {}
    close_session ()
end

answer ("ready")

for line in io.lines () do
    local words = {}
    for w in line:gmatch ("%S+") do words[#words + 1] = w end
    local name = table.remove (words, 1)
    if name == "quit" then break end
    local command = commands[name]
    local ok, err = pcall (function () assert (command, "unknown command") command (table.unpack (words)) end)
    if ok then answer ("ok", name) else answer ("error", name, tostring (err)) end
end
