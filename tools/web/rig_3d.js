// The rig in 3D, for the live view and the session report: a base, four
// actuators placed by the corner map (0 rear-left, 1 rear-right, 2 front-left,
// 3 front-right), each extending with its corner_heave, and the platform with
// its seat resting on them, tilting as they do. Drawn with three.js; without
// WebGL (some remote desktops) there is no 3D rig, and the page keeps its 2D
// drawing. A rig check moves the corners by a tenth of their travel, which
// drawn to scale is a few pixels: the motion is drawn magnified, by a factor
// the page states, and the view turns with a drag.
"use strict";

const Rig3D = (() => {
  // Rig space: x right, y up, front toward -z (away from the viewer, who
  // stands behind and to the right of the rig).
  const halfWidth = 0.9, halfLength = 1.1;
  const restHeight = 1.0, heaveScale = 0.5 / 60;  // set-points of +-60 move a corner 0.5 up or down
  const anchors = RigView.cornerPlaces.map(([side, length]) => [side * halfWidth, -length * halfLength]);

  function webglAvailable() {
    try {
      const canvas = document.createElement("canvas");
      return !!(window.WebGLRenderingContext && (canvas.getContext("webgl") || canvas.getContext("experimental-webgl")));
    } catch (e) {
      return false;
    }
  }

  // How the platform stands on the four set-points: its height, and its
  // rotations about x (positive: nose up) and z (positive: left side down),
  // as three.js turns a body whose front is toward -z.
  function platformAttitude(heave) {
    const pose = RigView.platformPose(heave);
    return {
      height: restHeight + ((pose.front + pose.rear) / 2) * heaveScale,
      rotationX: Math.atan2(pose.noseUp * heaveScale, 2 * halfLength),
      rotationZ: -Math.atan2(pose.leftUp * heaveScale, 2 * halfWidth),
    };
  }

  // The factor of magnification for set-points as large as `largest`: the
  // largest of 1, 2, 4 and 8 that keeps them within the full travel.
  function magnificationFor(largest) {
    let factor = 8;
    while (factor > 1 && largest * factor > 60) factor /= 2;
    return factor;
  }

  // Dark text on a light card, drawn over everything.
  function label(text) {
    const canvas = document.createElement("canvas");
    const g = canvas.getContext("2d");
    const font = "bold 38px sans-serif";
    g.font = font;
    canvas.width = Math.ceil(g.measureText(text).width) + 40;
    canvas.height = 80;
    g.fillStyle = "rgba(255,255,255,0.92)";
    g.strokeStyle = "#495057";
    g.lineWidth = 3;
    g.beginPath();
    if (g.roundRect) g.roundRect(4, 8, canvas.width - 8, 64, 14);
    else g.rect(4, 8, canvas.width - 8, 64);
    g.fill();
    g.stroke();
    g.font = font;
    g.fillStyle = "#212529";
    g.textAlign = "center";
    g.fillText(text, canvas.width / 2, 54);
    const sprite = new THREE.Sprite(new THREE.SpriteMaterial({ map: new THREE.CanvasTexture(canvas), depthTest: false }));
    sprite.renderOrder = 1;
    sprite.userData.aspect = canvas.width / canvas.height;
    return sprite;
  }

  // Seen through where `opacity` is below 1, so that no actuator hides.
  function box(width, height, depth, color, opacity = 1) {
    const material = new THREE.MeshLambertMaterial({ color, transparent: opacity < 1, opacity });
    return new THREE.Mesh(new THREE.BoxGeometry(width, height, depth), material);
  }

  // The rig drawn in `container`, or null without WebGL. update(heave)
  // moves it to four set-points.
  function create(container) {
    if (typeof THREE === "undefined" || !webglAvailable()) return null;
    const renderer = new THREE.WebGLRenderer({ antialias: false });
    renderer.setPixelRatio(window.devicePixelRatio || 1);
    renderer.setClearColor(0xf8f9fa);
    container.appendChild(renderer.domElement);

    const scene = new THREE.Scene();
    scene.add(new THREE.AmbientLight(0xffffff, 0.55));
    const sun = new THREE.DirectionalLight(0xffffff, 0.7);
    sun.position.set(2, 5, 3);
    scene.add(sun);
    const camera = new THREE.PerspectiveCamera(40, 1, 0.1, 50);
    // Behind the rig and to its right at first, turned by a drag.
    let turn = Math.atan2(2.6, 4.0);
    const target = new THREE.Vector3(0, 0.7, -0.05);
    // Far enough that the rig and its labels (within this radius of the
    // target) fit the narrower of the view's two angles.
    const reach = 2.3;
    function placeCamera() {
      const vertical = (camera.fov * Math.PI) / 180 / 2;
      const horizontal = Math.atan(Math.tan(vertical) * camera.aspect);
      const distance = reach / Math.sin(Math.min(vertical, horizontal));
      const elevation = 0.55;
      camera.position.set(target.x + distance * Math.cos(elevation) * Math.sin(turn),
                          target.y + distance * Math.sin(elevation),
                          target.z + distance * Math.cos(elevation) * Math.cos(turn));
      camera.lookAt(target);
      camera.updateMatrixWorld();
    }

    const base = box(2 * halfWidth + 0.4, 0.06, 2 * halfLength + 0.4, 0xadb5bd);
    base.position.y = -0.03;
    scene.add(base);
    const front = label("front");
    front.position.set(0, 0.05, -halfLength - 0.9);
    scene.add(front);

    const labels = [];
    const actuators = anchors.map(([x, z], i) => {
      const actuator = new THREE.Mesh(new THREE.CylinderGeometry(0.06, 0.08, 1, 16),
                                      new THREE.MeshLambertMaterial({ color: 0x495057 }));
      actuator.position.set(x, restHeight / 2, z);
      scene.add(actuator);
      const name = label(`${i} ${RigView.cornerNames[i]}`);
      name.position.set(x * 1.45, 0.12, z * 1.3);
      scene.add(name);
      labels.push(name);
      return actuator;
    });

    const platform = new THREE.Group();
    platform.add(box(2 * halfWidth, 0.08, 2 * halfLength, 0x343a40, 0.55));
    const cushion = box(0.7, 0.12, 0.7, 0x1c7ed6, 0.6);
    cushion.position.set(0, 0.1, 0.25);
    platform.add(cushion);
    const backrest = box(0.7, 0.8, 0.12, 0x1c7ed6, 0.6);  // at the rear: the rider faces the front
    backrest.position.set(0, 0.5, 0.6);
    platform.add(backrest);
    scene.add(platform);

    let heights = [restHeight, restHeight, restHeight, restHeight];
    let magnification = 1;
    function render() {
      const width = container.clientWidth || 300, height = container.clientHeight || 240;
      if (renderer.domElement.width !== Math.round(width * renderer.getPixelRatio()) ||
          renderer.domElement.height !== Math.round(height * renderer.getPixelRatio())) {
        renderer.setSize(width, height, false);
        renderer.domElement.style.width = "100%";
        renderer.domElement.style.height = "100%";
        camera.aspect = width / height;
        camera.updateProjectionMatrix();
      }
      placeCamera();
      // Every label 24 pixels high on the canvas (its text about 12), however
      // far the camera stands and however large the canvas is.
      const perPixel = (2 * Math.tan((camera.fov * Math.PI) / 360)) / height;
      for (const sprite of [...labels, front]) {
        const tall = 24 * perPixel * camera.position.distanceTo(sprite.position);
        sprite.scale.set(sprite.userData.aspect * tall, tall, 1);
      }
      renderer.render(scene, camera);
    }

    // A drag sideways turns the rig about its upright axis.
    let dragged = null;
    renderer.domElement.style.touchAction = "pan-y";
    renderer.domElement.style.cursor = "grab";
    renderer.domElement.addEventListener("pointerdown", (event) => { dragged = event.clientX; });
    window.addEventListener("pointerup", () => { dragged = null; });
    renderer.domElement.addEventListener("pointermove", (event) => {
      if (dragged === null) return;
      turn -= (event.clientX - dragged) * 0.01;
      dragged = event.clientX;
      render();
    });

    // `factor`: how many times the motion is drawn larger than to scale;
    // an actuator `atEndStop` is drawn red.
    let endStops = [false, false, false, false];
    function update(heave, factor = 1, atEndStop = [false, false, false, false]) {
      magnification = factor;
      endStops = atEndStop.slice();
      const attitude = platformAttitude(heave.map((h) => h * factor));
      platform.position.y = attitude.height;
      platform.rotation.set(attitude.rotationX, 0, attitude.rotationZ);
      platform.updateMatrixWorld();
      heights = anchors.map(([x, z]) => new THREE.Vector3(x, 0, z).applyMatrix4(platform.matrixWorld).y);
      actuators.forEach((actuator, i) => {
        actuator.scale.y = Math.max(0.05, heights[i]);
        actuator.position.y = actuator.scale.y / 2;
        actuator.material.color.setHex(endStops[i] ? 0xe03131 : 0x495057);
      });
      render();
    }

    update([0, 0, 0, 0]);
    // Where a point of the scene falls on the canvas, in CSS pixels.
    const onScreen = (point) => {
      const at = point.clone().project(camera);
      const width = container.clientWidth || 300, height = container.clientHeight || 240;
      return { x: ((at.x + 1) / 2) * width, y: ((1 - at.y) / 2) * height };
    };
    // A label's box on the canvas.
    const labelBox = (sprite) => {
      const right = new THREE.Vector3().setFromMatrixColumn(camera.matrixWorld, 0).multiplyScalar(sprite.scale.x / 2);
      const up = new THREE.Vector3().setFromMatrixColumn(camera.matrixWorld, 1).multiplyScalar(sprite.scale.y / 2);
      const corners = [right.clone().add(up), right.clone().sub(up), right.clone().negate().add(up),
                       right.clone().negate().sub(up)].map((offset) => onScreen(sprite.position.clone().add(offset)));
      const xs = corners.map((c) => c.x), ys = corners.map((c) => c.y);
      return { left: Math.min(...xs), right: Math.max(...xs), top: Math.min(...ys), bottom: Math.max(...ys) };
    };
    // What the drawing shows: each actuator's place and length, where its
    // label stands, the platform's rotations, and where the actuators' tops
    // and the labels fall on the canvas, for a test to hold against the
    // set-up page.
    const shown = () => ({
      lengths: heights.slice(), rotationX: platform.rotation.x, rotationZ: platform.rotation.z, magnification, endStops,
      places: anchors.map(([x, z]) => ({ x, z })), labels: labels.map((l) => ({ x: l.position.x, z: l.position.z })),
      tops: anchors.map(([x, z], i) => onScreen(new THREE.Vector3(x, heights[i], z))),
      labelBoxes: [...labels, front].map(labelBox),
      canvas: { width: container.clientWidth || 300, height: container.clientHeight || 240 },
    });
    return { update, shown, canvas: renderer.domElement };
  }

  return { create, platformAttitude, webglAvailable, magnificationFor };
})();
