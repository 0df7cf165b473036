// An OutSim receiver that is not ours: node-insim's own, as a program that
// reads OutSim would use it. Listens on 127.0.0.1:PORT, says "listening",
// then prints each datagram it decodes as one line of JSON.
//
//   node outsim_reader.js MODULES PORT
const path = require("path");
const { OutSim } = require(path.join(process.argv[2], "node-insim"));

const outSim = new OutSim({ timeout: 0 });
outSim.on("connect", () => process.stdout.write("listening\n"));
outSim.on("packet", (packet) => {
  const fields = {};
  for (const name of ["Time", "AngVelX", "AngVelY", "AngVelZ", "Heading", "Pitch", "Roll", "AccelX", "AccelY",
    "AccelZ", "VelX", "VelY", "VelZ", "PosX", "PosY", "PosZ"]) fields[name] = packet[name];
  process.stdout.write(JSON.stringify(fields) + "\n");
});
outSim.connect({ Host: "127.0.0.1", Port: Number(process.argv[3]) });
