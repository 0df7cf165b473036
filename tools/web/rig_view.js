// Drawing code shared by the live view and the session report: plain canvas,
// no libraries. Angles arrive in radians; corner heave from -60 to 60.
"use strict";

const RigView = (() => {
  const deg = 180 / Math.PI;
  // Series colours, one per corner too, told apart at a glance.
  const colors = ["#d9480f", "#1c7ed6", "#2b8a3e", "#ae3ec9", "#495057"];

  // A canvas sized to its box on screen, with drawing in CSS pixels.
  function context(canvas) {
    const ratio = window.devicePixelRatio || 1;
    const width = canvas.clientWidth, height = canvas.clientHeight;
    if (canvas.width !== Math.round(width * ratio) || canvas.height !== Math.round(height * ratio)) {
      canvas.width = Math.round(width * ratio);
      canvas.height = Math.round(height * ratio);
    }
    const g = canvas.getContext("2d");
    g.setTransform(ratio, 0, 0, ratio, 0, 0);
    g.clearRect(0, 0, width, height);
    g.font = "12px sans-serif";
    return { g, width, height };
  }

  // Artificial horizon (pitch, roll) with the heading (yaw) written below.
  function horizon(canvas, pitch, roll, yaw) {
    const { g, width, height } = context(canvas);
    const r = Math.min(width, height - 24) / 2 - 4, cx = width / 2, cy = r + 4;
    g.save();
    g.beginPath();
    g.arc(cx, cy, r, 0, 2 * Math.PI);
    g.clip();
    g.translate(cx, cy);
    g.rotate(-roll);  // positive roll: banked right, so the horizon tilts left
    const shift = (pitch * deg) / 90 * r;
    g.fillStyle = "#74c0fc";
    g.fillRect(-2 * r, -2 * r + shift, 4 * r, 2 * r);
    g.fillStyle = "#a9714b";
    g.fillRect(-2 * r, shift, 4 * r, 2 * r);
    g.strokeStyle = "#fff";
    for (let p = -60; p <= 60; p += 20) {
      const y = shift - (p / 90) * r;
      g.beginPath();
      g.moveTo(p === 0 ? -r : -r / 4, y);
      g.lineTo(p === 0 ? r : r / 4, y);
      g.stroke();
    }
    g.restore();
    g.strokeStyle = "#222";
    g.lineWidth = 3;
    g.beginPath();
    g.moveTo(cx - r / 2, cy);
    g.lineTo(cx - r / 8, cy);
    g.moveTo(cx + r / 8, cy);
    g.lineTo(cx + r / 2, cy);
    g.stroke();
    g.lineWidth = 1;
    g.fillStyle = "#222";
    g.textAlign = "center";
    const heading = Math.round(yaw * deg * 10) / 10;
    g.fillText(`heading ${(((heading % 360) + 360) % 360).toFixed(1)}°`, cx, height - 6);
  }

  function heaveColor(h) {
    const a = Math.min(1, Math.abs(h) / 60);
    return h >= 0 ? `rgba(224,49,49,${0.25 + 0.75 * a})` : `rgba(25,113,194,${0.25 + 0.75 * a})`;
  }

  // Where each corner sits on the rig: 0 rear-left, 1 rear-right,
  // 2 front-left, 3 front-right (docs/rig-setup.md derives it from the feel
  // of the cues), as [lateral, longitudinal], left and rear negative.
  const cornerPlaces = [[-1, -1], [1, -1], [-1, 1], [1, 1]];
  const cornerNames = ["rear-left", "rear-right", "front-left", "front-right"];

  // How the platform stands for the four set-points: the mean height of
  // each edge, and how far the nose and the left side are raised.
  function platformPose(heave) {
    const mean = (pick) => {
      const chosen = heave.filter((_, i) => pick(cornerPlaces[i]));
      return chosen.reduce((a, b) => a + b, 0) / chosen.length;
    };
    const front = mean(([, l]) => l > 0), rear = mean(([, l]) => l < 0);
    const left = mean(([s]) => s < 0), right = mean(([s]) => s > 0);
    return { front, rear, left, right, noseUp: front - rear, leftUp: left - right };
  }

  // The platform from above, front at the top and left on the left, each
  // corner a disc (red: up, blue: down, larger: further); below it, seen
  // from its left side (front to the right) and from behind (right to the
  // right), so that both pitch and roll show.
  function platform(topCanvas, sideCanvas, heave) {
    const top = context(topCanvas);
    const g = top.g;
    const w = top.width, h = top.height;
    const x0 = w * 0.25, x1 = w * 0.75, y0 = h * 0.24, y1 = h * 0.74;
    g.strokeStyle = "#868e96";
    g.strokeRect(x0, y0, x1 - x0, y1 - y0);
    g.fillStyle = "#495057";
    g.textAlign = "center";
    g.fillText("front", w / 2, 14);
    g.fillText("rear", w / 2, y1 + 14);
    g.fillText("left", w * 0.1, h / 2);
    g.fillText("right", w * 0.9, h / 2);
    g.fillText("seen from above: red up, blue down, larger further", w / 2, h - 4);
    heave.forEach((value, i) => {
      const [side, length] = cornerPlaces[i];
      const x = side < 0 ? x0 : x1, y = length > 0 ? y0 : y1;
      const radius = 8 + Math.min(1, Math.abs(value) / 60) * 14;
      g.fillStyle = heaveColor(value);
      g.beginPath();
      g.arc(x, y, radius, 0, 2 * Math.PI);
      g.fill();
      g.fillStyle = "#212529";
      g.fillText(`${i} ${cornerNames[i]}`, x, length > 0 ? y - radius - 3 : y + radius + 11);
      g.fillText(value.toFixed(1), x, y + 4);
    });

    const view = context(sideCanvas);
    const s = view.g;
    const pose = platformPose(heave);
    const half = view.width / 2, mid = view.height / 2 + 6, scale = (view.height / 2 - 10) / 60;
    // One edge against the other, in half the canvas.
    const edge = (from, to, low, high, lowName, highName, title) => {
      s.strokeStyle = "#ced4da";
      s.beginPath();
      s.moveTo(from + 8, mid);
      s.lineTo(to - 8, mid);
      s.stroke();
      s.strokeStyle = "#212529";
      s.lineWidth = 4;
      s.beginPath();
      s.moveTo(from + 24, mid - low * scale);
      s.lineTo(to - 24, mid - high * scale);
      s.stroke();
      s.lineWidth = 1;
      s.fillStyle = "#495057";
      s.textAlign = "center";
      s.fillText(title, (from + to) / 2, 12);
      s.textAlign = "left";
      s.fillText(`${lowName} ${low.toFixed(1)}`, from + 4, view.height - 4);
      s.textAlign = "right";
      s.fillText(`${highName} ${high.toFixed(1)}`, to - 4, view.height - 4);
    };
    edge(0, half, pose.rear, pose.front, "rear", "front", "from the left side");
    edge(half, view.width, pose.left, pose.right, "left", "right", "from behind");
  }

  // On a chart's canvas: dashed lines at the ends of the range a value is held
  // within, so that one held at its end shows inside the frame.
  function limitLines(canvas, area, chart, limit) {
    canvas.strokeStyle = "rgba(224,49,49,0.7)";
    canvas.setLineDash([5, 4]);
    for (const v of [-limit, limit]) {
      const y = chart.toDomYCoord(v);
      canvas.beginPath();
      canvas.moveTo(area.x, y);
      canvas.lineTo(area.x + area.w, y);
      canvas.stroke();
    }
    canvas.setLineDash([]);
  }

  return { horizon, platform, platformPose, limitLines, deg, colors, cornerPlaces, cornerNames };
})();
