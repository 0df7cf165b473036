-- Wireshark dissector for the motion rig telemetry datagram: 192 bytes,
-- little-endian, starting with "XRTM". Decodes UDP port 20790, and any UDP
-- datagram that starts with "XRTM". Short, oversized and malformed
-- datagrams and gaps in a sender's sequence get expert information.
-- Display filter and protocol column: tarn_motion_rig.
--
-- Use: wireshark -X lua_script:tarn_motion_rig.lua capture.pcap
--   or copy this file into Wireshark's personal plugins folder.

local proto = Proto("tarn_motion_rig", "Motion rig telemetry")

local flag_names = { [0x000F] = "active", [0x0002] = "inactive" }

local f = {
    magic = ProtoField.uint32("tarn_motion_rig.magic", "Magic", base.HEX),
    version = ProtoField.uint16("tarn_motion_rig.version", "Version"),
    flags = ProtoField.uint16("tarn_motion_rig.flags", "Flags", base.HEX, flag_names),
    sequence = ProtoField.uint32("tarn_motion_rig.sequence", "Sequence"),
    kind = ProtoField.uint32("tarn_motion_rig.kind", "Kind"),
    time = ProtoField.double("tarn_motion_rig.time", "Time since load (s)"),
    reserved = ProtoField.bytes("tarn_motion_rig.reserved", "Reserved"),
    forward_x = ProtoField.double("tarn_motion_rig.forward_x", "Forward x"),
    forward_y = ProtoField.double("tarn_motion_rig.forward_y", "Forward y"),
    forward_z = ProtoField.double("tarn_motion_rig.forward_z", "Forward z"),
    up_x = ProtoField.double("tarn_motion_rig.up_x", "Up x"),
    up_y = ProtoField.double("tarn_motion_rig.up_y", "Up y"),
    up_z = ProtoField.double("tarn_motion_rig.up_z", "Up z"),
    speed = ProtoField.float("tarn_motion_rig.speed", "Speed (units/s)"),
    throttle = ProtoField.float("tarn_motion_rig.throttle", "Throttle"),
    brake = ProtoField.float("tarn_motion_rig.brake", "Brake"),
    bank = ProtoField.float("tarn_motion_rig.bank", "Bank"),
    spare_0 = ProtoField.float("tarn_motion_rig.spare_0", "Spare 0"),
    spare_1 = ProtoField.float("tarn_motion_rig.spare_1", "Spare 1"),
    spare_2 = ProtoField.float("tarn_motion_rig.spare_2", "Spare 2"),
    spare_word = ProtoField.uint32("tarn_motion_rig.spare_word", "Spare word"),
    body_accel_x = ProtoField.float("tarn_motion_rig.body_accel_x", "Acceleration cue, sideways (units/s² × 0.25)"),
    body_accel_y = ProtoField.float("tarn_motion_rig.body_accel_y", "Acceleration cue, vertical (units/s² × 0.25)"),
    body_accel_z = ProtoField.float("tarn_motion_rig.body_accel_z", "Acceleration cue, forward (units/s² × 0.25)"),
    yaw_rate = ProtoField.float("tarn_motion_rig.yaw_rate", "Yaw rate (rad/s)"),
    pitch = ProtoField.float("tarn_motion_rig.pitch", "Pitch (rad)"),
    roll = ProtoField.float("tarn_motion_rig.roll", "Roll (rad)"),
    yaw = ProtoField.float("tarn_motion_rig.yaw", "Yaw (rad)"),
    impact = ProtoField.float("tarn_motion_rig.impact", "Impact"),
}
for i = 0, 3 do
    f["corner_heave_" .. i] =
        ProtoField.float("tarn_motion_rig.corner_heave_" .. i, "Corner " .. i .. " heave (set-point, -60 to 60)")
end
for i = 0, 3 do
    f["corner_scale_" .. i] =
        ProtoField.float("tarn_motion_rig.corner_scale_" .. i, "Corner " .. i .. " scale (heave / 100 + 1)")
end

-- Wire order: name, offset, size.
local layout = {
    { "magic", 0x00, 4 }, { "version", 0x04, 2 }, { "flags", 0x06, 2 }, { "sequence", 0x08, 4 },
    { "kind", 0x0C, 4 }, { "time", 0x10, 8 }, { "reserved", 0x18, 24 },
    { "forward_x", 0x30, 8 }, { "forward_y", 0x38, 8 }, { "forward_z", 0x40, 8 },
    { "up_x", 0x48, 8 }, { "up_y", 0x50, 8 }, { "up_z", 0x58, 8 },
    { "speed", 0x60, 4 }, { "throttle", 0x64, 4 }, { "brake", 0x68, 4 }, { "bank", 0x6C, 4 },
    { "spare_0", 0x70, 4 }, { "spare_1", 0x74, 4 }, { "spare_2", 0x78, 4 }, { "spare_word", 0x7C, 4 },
    { "body_accel_x", 0x80, 4 }, { "body_accel_y", 0x84, 4 }, { "body_accel_z", 0x88, 4 },
    { "yaw_rate", 0x8C, 4 }, { "pitch", 0x90, 4 }, { "roll", 0x94, 4 }, { "yaw", 0x98, 4 },
    { "impact", 0x9C, 4 },
}
for i = 0, 3 do
    layout[#layout + 1] = { "corner_heave_" .. i, 0xA0 + 4 * i, 4 }
end
for i = 0, 3 do
    layout[#layout + 1] = { "corner_scale_" .. i, 0xB0 + 4 * i, 4 }
end

local fields = {}
for _, field in pairs(f) do
    fields[#fields + 1] = field
end
proto.fields = fields

local expert_short = ProtoExpert.new("tarn_motion_rig.short", "Datagram shorter than 192 bytes",
    expert.group.MALFORMED, expert.severity.ERROR)
local expert_oversized = ProtoExpert.new("tarn_motion_rig.oversized", "Datagram longer than 192 bytes",
    expert.group.MALFORMED, expert.severity.ERROR)
local expert_malformed = ProtoExpert.new("tarn_motion_rig.malformed", "Not a valid telemetry datagram",
    expert.group.MALFORMED, expert.severity.ERROR)
local expert_gap = ProtoExpert.new("tarn_motion_rig.gap", "Sequence gap: datagrams lost or reordered",
    expert.group.SEQUENCE, expert.severity.WARN)
proto.experts = { expert_short, expert_oversized, expert_malformed, expert_gap }

local datagram_size = 192

-- Per sender, the newest sequence number seen on the first pass; per frame,
-- the gap found then, so that later passes show the same.
local newest_sequence = {}
local gap_of_frame = {}

function proto.init()
    newest_sequence = {}
    gap_of_frame = {}
end

local function problem(buffer)
    if buffer(0x04, 2):le_uint() ~= 2 then return "version is not 2" end
    if buffer(0x0C, 4):le_uint() ~= 3 then return "kind is not 3" end
    local flags = buffer(0x06, 2):le_uint()
    if flags ~= 0x000F and flags ~= 0x0002 then return "flags are neither 0x000F nor 0x0002" end
    return nil
end

local function sequence_gap(pinfo, sequence)
    if not pinfo.visited then
        local sender = tostring(pinfo.src) .. ":" .. tostring(pinfo.src_port)
        local newest = newest_sequence[sender]
        if newest ~= nil then
            local step = (sequence - newest) % 4294967296
            if step ~= 1 then gap_of_frame[pinfo.number] = { newest, step } end
        end
        newest_sequence[sender] = sequence
    end
    return gap_of_frame[pinfo.number]
end

function proto.dissector(buffer, pinfo, tree)
    local length = buffer:len()
    pinfo.cols.protocol = "tarn_motion_rig"
    local subtree = tree:add(proto, buffer(), "Motion rig telemetry")
    if length < datagram_size then
        subtree:add_proto_expert_info(expert_short,
            string.format("Datagram of %d bytes, shorter than 192", length))
        pinfo.cols.info = string.format("malformed: %d bytes", length)
        return length
    end
    local sequence = buffer(0x08, 4):le_uint()
    local flags = buffer(0x06, 2):le_uint()
    pinfo.cols.info = string.format("seq %u, %s", sequence, flag_names[flags] or "unknown flags")
    for _, entry in ipairs(layout) do
        local name, offset, size = entry[1], entry[2], entry[3]
        if name == "reserved" then
            subtree:add(f[name], buffer(offset, size))
        else
            subtree:add_le(f[name], buffer(offset, size))
        end
    end
    if length > datagram_size then
        subtree:add_proto_expert_info(expert_oversized,
            string.format("Datagram of %d bytes, longer than 192", length))
        pinfo.cols.info = string.format("malformed: %d bytes", length)
    end
    local why = buffer(0, 4):string() ~= "XRTM" and "no XRTM magic" or problem(buffer)
    if why ~= nil then
        subtree:add_proto_expert_info(expert_malformed, "Not a valid telemetry datagram: " .. why)
        pinfo.cols.info = "malformed: " .. why
    elseif length == datagram_size then
        local gap = sequence_gap(pinfo, sequence)
        if gap ~= nil then
            subtree:add_proto_expert_info(expert_gap,
                string.format("Sequence %u follows %u from this sender", sequence, gap[1]))
        end
    end
    return length
end

local function heuristic(buffer, pinfo, tree)
    if buffer:len() < 4 or buffer(0, 4):string() ~= "XRTM" then
        return false
    end
    proto.dissector(buffer, pinfo, tree)
    return true
end

DissectorTable.get("udp.port"):add(20790, proto)
proto:register_heuristic("udp", heuristic)
