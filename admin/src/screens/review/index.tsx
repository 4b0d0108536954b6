// Registers review and publishing on the package page: the next step on top (with the check and
// publish for those who may publish), the chain in the side column, the published addresses, and
// approve and reject at the foot of the objects' changes.
import { itemsFoot, addPackageSection } from '../package/sections';
import { ReviewFoot } from './actions';
import { NextStep } from './NextStep';
import { Published } from './Publish';
import { Review } from './Review';
import './review.css';

addPackageSection({ id: 'next', order: 0, render: (v, r, page) => <NextStep view={v} reload={r} pick={page.pick} /> });
addPackageSection({ id: 'review', order: 50, render: (v) => <Review view={v} /> });
addPackageSection({ id: 'published', order: 90, render: (v) => <Published view={v} /> });
itemsFoot.render = (v, r) => <ReviewFoot view={v} reload={r} />;
